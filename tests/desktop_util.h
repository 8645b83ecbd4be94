// Helpers of the desktop tests: stand-in programs, a display and a session
// bus of the test's own, and the real executable started the way a user
// starts it (with a window, or falling back to a browser).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vellora::test {

// Writes an executable shell script `name` with `body` (after the #! line)
// into `dir`. Put `dir` early on PATH to stand in for a desktop program.
void writeStandIn(const std::string& dir, const std::string& name, const std::string& body);

// The lines of the file at `path`; none when it does not exist.
std::vector<std::string> readLines(const std::string& path);

// Waits up to `seconds` until the file at `path` has at least `n` lines and
// returns its lines (fewer when time ran out).
std::vector<std::string> waitForLines(const std::string& path, size_t n, double seconds = 10);

// A child process of the test. Killed (SIGKILL) and reaped on destruction
// unless it has ended.
class Child {
 public:
  // Starts `argv` (argv[0] found on PATH) with our environment, the entries
  // of `set` added or replaced, and the names in `unset` removed. Standard
  // input and output are the null device; standard error goes to `errPath`
  // when given, else it is the test's.
  // With `fd3`, the child's descriptor 3 is the write end of a pipe whose
  // read end is stored there (for servers that report readiness on it).
  // Throws when it cannot start.
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& set = {},
                                      const std::vector<std::string>& unset = {},
                                      const std::string& errPath = "", int* fd3 = nullptr);
  ~Child();
  pid_t pid() const { return pid_; }
  // Waits up to `seconds` for the child to end: its wait status, or -1 when
  // it is still running then.
  int waitEnd(double seconds);
  bool running();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// An X server of the test's own (Xvfb, 1600 by 1000) on a display number
// that was free, ended by its process id.
class VirtualDisplay {
 public:
  VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"
  int width() const { return 1600; }
  int height() const { return 1000; }

 private:
  std::unique_ptr<Child> server_;
  std::string name_;
};

// A session bus of the test's own (dbus-daemon), ended by its process id.
class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// The path of the reply probe, a library preloaded into the executable that
// logs each answered API request (tests/reply_probe.c).
std::string replyProbe();

}  // namespace vellora::test
