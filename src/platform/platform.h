// Everything that differs by operating system lives behind this header.
// One implementation file per system; the build picks it.
#pragma once

#include <cstdint>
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

// Blocks the calling thread for ever.
[[noreturn]] void blockForever();

}  // namespace vellora
