// Everything that differs by operating system lives behind this header.
// One implementation file per system; the build picks it.
#pragma once

#include <cstdint>
#include <cstdio>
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

// Opens `address` in the user's default browser. Does not wait.
Error openInBrowser(const std::string& address);

// The socket of this process that is connected from 127.0.0.1:`remotePort`
// to local port `localPort`, or -1. Lets a request find its own connection.
int findConnectionSocket(int localPort, int remotePort);

// True when the peer of the connected socket `fd` has closed its end.
bool peerClosed(int fd);

// Shows the page at `address` to the user and returns when the user has
// closed it. Without a window of our own, it opens the default browser and
// never returns.
void runUI(const std::string& address);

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

// Blocks the calling thread for ever.
[[noreturn]] void blockForever();

}  // namespace vellora
