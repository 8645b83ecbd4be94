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

// The socket of this process that is connected from 127.0.0.1:`remotePort`
// to local port `localPort`, or -1. Lets a request find its own connection.
int findConnectionSocket(int localPort, int remotePort);

// True when the peer of the connected socket `fd` has closed its end.
bool peerClosed(int fd);

// ---------------------------------------------------------------- the desktop
// Vellora's face on the desktop and the few things the page may ask of the
// desktop's own programs. None of these checks paths: the token guard in
// front of the routes that call them is what protects them.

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

// Blocks the calling thread for ever.
[[noreturn]] void blockForever();

}  // namespace vellora
