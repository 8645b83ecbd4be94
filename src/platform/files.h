// Files and folders as Vellora uses them: paths, folders, open files, locks,
// and the system calls of the durable writer. One implementation file per
// system, and files.cc for what is written the same over them; the build
// picks the system's.
//
// Paths are UTF-8 text. A path holding a NUL character names nothing: each
// call below refuses it (EINVAL) rather than act on the part before the NUL.
// Calls that give an int give 0 on success, else the error number as
// <cerrno> spells it: ENOENT when nothing is there, EEXIST when a name is
// taken; callers tell those apart from real faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace vellora {

// ------------------------------------------------------------ paths, folders

// What stands at a path.
struct PathInfo {
  bool isFolder = false;
  bool isFile = false;     // a regular file
  bool ownedByUs = false;  // owned by the user this process runs as
  int64_t size = 0;
};

// Asks about `path`; with `followLink` false a link at its end is described
// itself, not what it points to.
int pathInfo(const std::string& path, bool followLink, PathInfo* out);

// The size of the file at `path` in bytes (links followed), or 0 when it
// cannot be examined.
int64_t fileSize(const std::string& path);

// Makes the folder `path` (its parent must exist), readable by everyone or,
// when `privateToUser`, by this user only. EEXIST when anything has that
// name: an existing folder is never taken over.
int makeFolder(const std::string& path, bool privateToUser);

// Removes a file (or a link), never a folder.
int removeFile(const std::string& path);

// Removes a folder when it is empty.
int removeEmptyFolder(const std::string& path);

// Removes whatever stands at `path`, a folder with everything in it. Links
// inside are removed, never followed. Nothing there is no error; otherwise
// the first failure, after removing all it could.
int removeTree(const std::string& path);

// The names in `dir`, "." and ".." left out, in no particular order.
int listFolder(const std::string& dir, std::vector<std::string>* names);

// The longest file name, in bytes, that the file system holding `dir`
// takes; 255 when it does not say.
size_t maxNameBytes(const std::string& dir);

// Renames `from` to `to` unless something exists at `to`: 0 on success,
// else -1 with errno set (EEXIST when the name is taken, EXDEV across
// volumes). Never replaces an existing file.
int renameNoReplace(const char* from, const char* to);

// Renames the file `from` to `to`, replacing a file that stands at `to` in
// one step: whoever opens `to` finds the old file or the new one, never
// none.
int replaceFile(const std::string& from, const std::string& to);

// The file: address of `path` (made absolute first), with every byte that
// may not stand in an address path percent-encoded, so that a browser or
// file manager handed it opens exactly that file. Quotes and backslashes
// are encoded too, so the address stands in a quoted text as it is.
std::string fileAddress(const std::string& path);

// ------------------------------------------------------------ open files
// An open file: a descriptor or a handle, whichever the system uses, in a
// number. Owned by whoever opened it; closeFile lets it go.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Opens `path` for writing, creating it readable and writable by everyone
// the user's defaults allow. `exclusive`: EEXIST when anything has that
// name; else an existing file is emptied.
int openForWriting(const std::string& path, bool exclusive, FileHandle* out);
// Opens `path` for reading only.
int openForReading(const std::string& path, FileHandle* out);
// Opens the existing file `path` for reading and writing; never creates it.
int openForUpdate(const std::string& path, FileHandle* out);
// Writes all `n` bytes at `offset`.
int writeAt(FileHandle f, const char* data, size_t n, int64_t offset);
// Reads up to `n` bytes at `offset`, without moving the file's position:
// fewer only at the end of the file.
int readAt(FileHandle f, char* data, size_t n, int64_t offset, size_t* got);
// Reads up to `n` bytes from the current position; 0 bytes at the end.
int readSome(FileHandle f, char* data, size_t n, size_t* got);
// The size of an open file.
int handleSize(FileHandle f, int64_t* size);
// Flushes the file's data to stable storage.
int syncHandle(FileHandle f);
// Closes the file; its error still counts (a delayed write may fail here).
int closeFile(FileHandle f);

// Asks the system to start writing the given range of an open file to
// stable storage now, without waiting for it, so that a later full sync has
// little left to do. A hint only: where the system has no such call it does
// nothing.
void startWriteback(FileHandle f, int64_t offset, int64_t length);

// Flushes the file at `path` to stable storage.
Error syncFile(const std::string& path);

// Flushes everything written to the file system that holds `dir` to stable
// storage in one go.
Error syncFileSystem(const std::string& dir);

// A file changed in place: opened for reading and writing, never created,
// closed when the object goes.
class FileInPlace {
 public:
  FileInPlace() = default;
  FileInPlace(const FileInPlace&) = delete;
  FileInPlace& operator=(const FileInPlace&) = delete;
  ~FileInPlace();

  // Fails with the system's error when the file cannot be opened so.
  Error open(const std::string& path);
  // Reads up to `n` bytes from the start of the file: the count. A read
  // failure ends what was read, silently.
  size_t readHead(char* buf, size_t n);
  // Writes `n` bytes at `offset`; fails unless all were written.
  Error writeAt(int64_t offset, const char* data, size_t n);
  // Closes the file; its error, if any.
  Error close();

 private:
  FileHandle handle_ = kNoFile;
  std::string path_;
};

// ------------------------------------------------------------------ locks
// An exclusive advisory lock on a file or folder, held by this process until
// the object is let go or the process ends, however it ends. It tells a
// starting Vellora which leftovers still belong to a live one.

// How lockPath ended.
enum class LockState {
  kLocked,  // the lock is ours, and `path` still names what was locked
  kBusy,    // another holder has it (only when not waiting)
  kGone,    // `path` names nothing, or no longer what was locked: it was
            // removed (or replaced) while we waited
  kFailed,  // the file system cannot lock it, or cannot be asked
};

// A held lock (or none); moving it hands the lock on.
class PathLock {
 public:
  PathLock() = default;
  PathLock(PathLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoFile; }
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();
  bool held() const { return handle_ != kNoFile; }

 private:
  friend LockState lockPath(const std::string&, bool, PathLock*);
  // Lets the lock held through `handle` go, as each system does it.
  static void release(FileHandle handle);
  FileHandle handle_ = kNoFile;
};

// Takes the exclusive lock on the file or folder at `path` (a link at its
// end is not followed). With `wait` it waits for a holder to let go;
// without, it answers kBusy.
LockState lockPath(const std::string& path, bool wait, PathLock* lock);

}  // namespace vellora
