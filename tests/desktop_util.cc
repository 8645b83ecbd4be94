#include "desktop_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_util.h"

namespace vellora::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads one line from `fd` within `seconds`; "" when none came.
std::string readLineFrom(int fd, double seconds) {
  std::string line;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd pf{fd, POLLIN, 0};
    // Each poll waits only for what is left of the deadline, so a child that never writes ends the
    // wait after `seconds`.
    if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0) return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // A closed pipe (read returns 0) or a read error also gives "".
    if (n <= 0) return "";
    line.append(buf, static_cast<size_t>(n));
  }
  // Bytes read past the first newline are dropped: "99\nx" gives "99".
  return line.substr(0, line.find('\n'));
}

}  // namespace

void writeStandIn(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  writeFile(path, "#!/bin/sh\n" + body);
  // Without the execute bits the script could not be run as a program.
  chmod(path.c_str(), 0755);
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> waitForLines(const std::string& path, size_t n, double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  // A file that already has `n` lines returns at once; a missing file reads as no lines.
  std::vector<std::string> lines = readLines(path);
  while (lines.size() < n && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = readLines(path);
  }
  return lines;
}

std::unique_ptr<Child> Child::start(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& set,
                                    const std::vector<std::string>& unset,
                                    const std::string& errPath, int* fd3) {
  CStrings envp(environWith(set, unset)), args(argv);

  int ready[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of the child; only the dup2 to descriptor 3 passes the write end
  // on, since a dup2 copy does not keep the flag.
  if (fd3 && pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Never the test's own output: a child left behind would hold it open.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!errPath.empty())
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd3) posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  std::unique_ptr<Child> c(new Child);
  // Where PATH is replaced, the program itself is still found on ours.
  int rc = posix_spawnp(&c->pid_, args.get()[0], &fa, nullptr, args.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  if (fd3) {
    // With our copy of the write end closed, the reader sees end of file once the child closes its
    // own.
    close(ready[1]);
    *fd3 = ready[0];
  }
  if (rc != 0) {
    if (fd3) close(ready[0]);
    // So the destructor kills nothing when `c` is released by the throw.
    c->pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return c;
}

Child::~Child() {
  // A child that waitEnd already reaped is left alone: its pid may now belong to another process.
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

int Child::waitEnd(double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!ended_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      break;
    }
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The raw wait status; -1 only when the deadline passed first.
  return status_;
}

// A zero-second wait checks once, so this never blocks.
bool Child::running() { return waitEnd(0) == -1; }

VirtualDisplay::VirtualDisplay() {
  int fd = -1;
  // -displayfd: the server takes the first free display number and writes
  // it on descriptor 3 once it accepts clients.
  server_ = Child::start(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
      {}, {}, "/dev/null", &fd);
  std::string n = readLineFrom(fd, 10);
  close(fd);
  if (n.empty()) throw std::runtime_error("Xvfb did not start");
  // A display number such as "99" becomes ":99".
  name_ = ":" + n;
}

SessionBus::SessionBus() {
  int fd = -1;
  daemon_ =
      Child::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, {},
                   {}, "/dev/null", &fd);
  address_ = readLineFrom(fd, 10);
  close(fd);
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
}

std::string replyProbe() { return VELLORA_REPLY_PROBE; }

}  // namespace vellora::test
