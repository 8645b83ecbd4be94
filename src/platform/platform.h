// Everything that differs by operating system lives behind this header.
// One implementation file per system; the build picks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

namespace vellora {

// The user's Documents folder, or "" when the system does not say.
std::string documentsDir();

// The user's home folder, or "" when it cannot be found.
std::string homeDir();

// The folder for temporary files ($TMPDIR on Linux, else /tmp).
std::string systemTempDir();

// Fills `out` with `n` bytes from the system's cryptographic random source.
Error randomBytes(unsigned char* out, size_t n);

// Starts `argv[0]` (looked up on the program search path) with the other
// elements as its arguments, never through a shell, with standard input from
// the null device and no controlling terminal. Does not wait for it; the
// child is reaped in the background. Fails when the program cannot start.
Error startProgram(const std::vector<std::string>& argv);


// ---------------------------------------------------------------- the desktop
// Vellora's face on the desktop and the few things the page may ask of the
// desktop's own programs. None of these checks paths: the token guard in
// front of the routes that call them is what protects them.

// Readies the process for the window: called first thing, while the
// process still has a single thread, by a start that will show the window.
void prepareUI();

// Shows the page at `address` in Vellora's own window and runs the window's
// event loop on the calling thread (the entry thread) until the user closes
// the window; then returns. When no window can be made (no display, or the
// web view cannot run), it opens `address` in the default browser instead
// and never returns; when even that fails, it says so, with the address to
// open by hand, in one line on standard error.
void runUI(const std::string& address);

// Shows `path` in the desktop's programs without waiting for them: without
// `select`, opens it (a folder in the file manager, a file in its program);
// with `select`, shows the containing folder in the file manager with the
// item selected. Fails only when no program could be started.
Error openPath(const std::string& path, bool select);

// Asks the user for a folder in the desktop's folder dialog, above Vellora's
// window, and waits for the answer. Sets `*dir` to the chosen folder, or to
// "" when the user cancelled. Fails when the dialog cannot be started or
// cannot be shown.
Error chooseFolder(std::string* dir);

// Renames `from` to `to` unless something exists at `to`: 0 on success,
// else -1 with errno set (EEXIST when the name is taken, EXDEV across
// volumes). Never replaces an existing file.
int renameNoReplace(const char* from, const char* to);

// Flushes everything written to the file system that holds `dir` to stable
// storage in one go.
Error syncFileSystem(const std::string& dir);

// Asks the system to start writing the given range of an open file to
// stable storage now, without waiting for it, so that a later full sync has
// little left to do. A hint only: where the system has no such call it does
// nothing.
void startWriteback(int fd, int64_t offset, int64_t length);

// The size of the file at `path` in bytes (links followed), or 0 when it
// cannot be examined.
int64_t fileSize(const std::string& path);

// ------------------------------------------------------------------ files
// Paths are UTF-8 text. A path holding a NUL character names nothing: each
// call below refuses it (EINVAL) rather than act on the part before the NUL.
// Calls that give an int give 0 on success, else the system's error number
// as <cerrno> spells it: ENOENT when nothing is there, EEXIST when a name is
// taken; callers tell those apart from real faults.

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

// Makes the folder `path` (its parent must exist), readable by everyone or,
// when `privateToUser`, by this user only. EEXIST when anything has that
// name: an existing folder is never taken over.
int makeFolder(const std::string& path, bool privateToUser);

// Removes a file (or a link), never a folder.
int removeFile(const std::string& path);

// Removes a folder when it is empty.
int removeEmptyFolder(const std::string& path);

// The names in `dir`, "." and ".." left out, in no particular order.
int listFolder(const std::string& dir, std::vector<std::string>* names);

// The longest file name, in bytes, that the file system holding `dir`
// takes; 255 when it does not say.
size_t maxNameBytes(const std::string& dir);

// An open file. Owned by whoever opened it; closeFile lets it go.
using FileHandle = int;
inline constexpr FileHandle kNoFile = -1;

// Opens `path` for writing, creating it with mode 0666 (before the user's
// mask). `exclusive`: EEXIST when anything has that name; else an existing
// file is emptied.
int openForWriting(const std::string& path, bool exclusive, FileHandle* out);
// Opens `path` for reading only.
int openForReading(const std::string& path, FileHandle* out);
// Writes all `n` bytes at `offset`.
int writeAt(FileHandle f, const char* data, size_t n, int64_t offset);
// Reads up to `n` bytes from the current position; 0 bytes at the end.
int readSome(FileHandle f, char* data, size_t n, size_t* got);
// The size of an open file.
int handleSize(FileHandle f, int64_t* size);
// Flushes the file's data to stable storage.
int syncHandle(FileHandle f);
// Closes the file; its error still counts (a delayed write may fail here).
int closeFile(FileHandle f);

// Flushes the file at `path` to stable storage.
Error syncFile(const std::string& path);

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
  FileHandle handle_ = kNoFile;
};

// Takes the exclusive lock on the file or folder at `path` (a link at its
// end is not followed). With `wait` it waits for a holder to let go;
// without, it answers kBusy.
LockState lockPath(const std::string& path, bool wait, PathLock* lock);

// ---------------------------------------------------------------- open files
// Positions, sizes and read-only mappings of files opened with std::fopen,
// with offsets past 2 GiB on every system (long is 32 bits on some).

// Moves the position of `f` to `offset` bytes from the start, the present
// position or the end (`whence` is SEEK_SET, SEEK_CUR or SEEK_END). False
// when the system refuses.
bool seekFile(FILE* f, int64_t offset, int whence);

// The present position of `f` in bytes, or -1.
int64_t tellFile(FILE* f);

// The size in bytes of the file open as `f`, or -1 when the system does not
// say.
int64_t openFileSize(FILE* f);

// The whole of a file mapped read-only into memory, unmapped when the object
// goes. The mapping outlives the FILE it was made from. The file must not
// shrink while it is mapped (reading past its new end faults), which holds
// for the uploads in a request's own workspace.
class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps the whole file open as `f`; an empty file maps to no bytes. Fails
  // with the system's error.
  Error map(FILE* f);

  const unsigned char* data() const { return static_cast<const unsigned char*>(base_); }
  size_t size() const { return size_; }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

// ------------------------------------------------------------ HTTP sockets
// The listener and its connections, as the HTTP frame serves them. Sockets
// are the system's numbers (int on Linux); every call here retries when a
// signal interrupts it.

// Sets the options of the listening socket `fd` before it is bound: its
// address may be reused at once, and Nagle's algorithm is off. Connections
// accepted from it inherit the latter, so a reply's head and body are never
// held back waiting for the client's delayed acknowledgement.
void prepareListener(int fd);

// Raises the backlog of the listening socket `fd` to the system's maximum.
void raiseBacklog(int fd);

// Whether Nagle's algorithm is off on the socket `fd`.
bool noDelay(int fd);

// Waits up to `timeoutUs` microseconds until `fd` has bytes to read (or its
// peer ended the stream): 1 when it has, 0 when the time ran out, -1 on error.
int waitReadable(int fd, int64_t timeoutUs);
// The same for room to write.
int waitWritable(int fd, int64_t timeoutUs);

// Receives up to `n` bytes: the count, 0 at the end of the stream, -1 on error.
int64_t receiveSome(int fd, char* buf, size_t n);
// Sends up to `n` bytes: the count, or -1 on error. A closed peer is an error,
// never a signal.
int64_t sendSome(int fd, const char* buf, size_t n);

// The address and port of the socket's own end, or of its peer's with
// `peer`. Empty and -1 when the system does not say.
void socketAddress(int fd, bool peer, std::string* ip, int* port);

// True when the peer of the connected socket `fd` has closed its end.
bool peerClosed(int fd);

// Shuts a connected socket down in both directions and closes it.
void closeConnection(int fd);

// ------------------------------------------------------------ files in place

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
  int fd_ = -1;
  std::string path_;
};

// ------------------------------------------------------ programs waited for
// A helper program that Vellora runs and waits for, such as the browser that
// prints a page. It is started hidden (from an argument vector, never
// through a shell, standard input from the null device, no terminal, none of
// Vellora's open files) as the leader of a process group of its own, so that
// it and every process it starts can be ended together.

// How a program run by runProgram ended.
struct ProgramRun {
  bool stopped = false;  // ended by force, because the deadline passed or
                         // `stop` answered true
  std::string failure;   // "" when it exited with status 0; else how it ended,
                         // as "exit status 3" or "signal: killed"
  std::string output;    // its standard output and error as one text, in the
                         // order written: the last `keep` bytes of it
};

// Runs the program at the path `argv[0]` (not looked up on the search path)
// with the other elements as its arguments, and waits until it ends, or
// until `deadline` passes or `stop` (asked every tenth of a second; may be
// empty) answers true, when its whole process group is killed. When the
// program ends by itself, whatever is left of its group is killed too, so
// nothing it started outlives the call. Fails only when the program cannot
// be started.
Error runProgram(const std::vector<std::string>& argv,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop,
                 size_t keep, ProgramRun* run);

// True when this process runs with the administrator's rights (root).
bool runsAsAdministrator();

// True when this process may run the file at `path` as a program.
bool mayRun(const std::string& path);

// The present local time as "YYYY/MM/DD HH:MM:SS".
std::string localTimeStamp();

// Blocks the calling thread for ever.
[[noreturn]] void blockForever();

}  // namespace vellora
