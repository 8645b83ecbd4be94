// Starting programs on Linux: the one starter (posix_spawn, in a session,
// so a process group, of their own), the programs started and left running,
// what the program search path holds, and the programs that Vellora runs
// and waits for, their output read through one pipe, ended with their whole
// group. The waiting and the walk of the search path are in process.cc.
#include "platform/process-linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace vellora {

namespace {

// True once `pid` has ended. It is left unreaped, so its number, which is
// also its group's, cannot be given to another process before the group
// is killed.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
  }
  return info.si_pid == pid;
}

// A descriptor that becomes readable when `pid` ends, or -1 on a kernel
// without pidfd_open (the poll's time-out then notices the end).
int exitDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

}  // namespace

std::string endText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return "ended abnormally";
}

Error startChild(const std::vector<std::string>& argv, bool search, ChildOutput output,
                 Child* child) {
  *child = Child();
  if (argv.empty()) return Error("no program to start");
  std::string program = argv[0];
  if (search && program.find('/') == std::string::npos) {
    program = findProgram(argv[0]);
    if (program.empty()) return Error("exec: " + quote(argv[0]) + ": " + systemMessage(ENOENT));
  }
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((output != ChildOutput::kDiscarded && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (output == ChildOutput::kSeparate && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Error("pipe: " + systemMessage(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case ChildOutput::kDiscarded:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      break;
    case ChildOutput::kSeparate:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
      posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
      break;
    case ChildOutput::kCombined:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
      break;
  }
  // The server's sockets and files are not the program's business, and a
  // listening socket inherited by a browser would outlive Vellora. Not every
  // library opens its descriptors close-on-exec, so all are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Signals Vellora ignores or blocks would be ignored or blocked by the
  // program too: every one goes back to its default, none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A new session: no terminal, and a process group led by the program.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return Error("exec: " + quote(argv[0]) + ": " + systemMessage(rc));
  }
  for (int* end : {&outPipe[1], &errPipe[1]}) {
    if (*end >= 0) ::close(*end);
    *end = -1;
  }
  child->pid = pid;
  child->out = outPipe[0];
  child->err = errPipe[0];
  return Error();
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Error startProgram(const std::vector<std::string>& argv) {
  Child child;
  if (Error err = startChild(argv, true, ChildOutput::kDiscarded, &child)) return err;
  std::thread([pid = child.pid] { waitChild(pid); }).detach();
  return Error();
}

// ------------------------------------------------------- the waited program

struct WaitedProgram::State {
  std::function<void(const char*, size_t)> output;
  pid_t pid = -1;
  int out = -1;     // the pipe
  int exitFd = -1;  // readable once the program has ended, or -1
  bool pipeOpen = false;
  bool reaped = false;
  char buf[16384];

  // Reads what is ready on the pipe; false at its end.
  bool readOutput() {
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n > 0) {
      output(buf, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  }
};

WaitedProgram::WaitedProgram(std::function<void(const char*, size_t)> output)
    : state_(std::make_unique<State>()) {
  state_->output = std::move(output);
}

WaitedProgram::~WaitedProgram() {
  State& s = *state_;
  if (s.pid > 0 && !s.reaped) {
    ::kill(-s.pid, SIGKILL);
    waitChild(s.pid);
  }
  if (s.exitFd >= 0) ::close(s.exitFd);
  if (s.out >= 0) ::close(s.out);
}

Error WaitedProgram::start(const std::vector<std::string>& argv) {
  Child child;
  if (Error err = startChild(argv, false, ChildOutput::kCombined, &child)) return err;
  State& s = *state_;
  s.pid = child.pid;
  s.out = child.out;
  s.pipeOpen = true;
  s.exitFd = exitDescriptor(s.pid);
  return Error();
}

bool WaitedProgram::ended() { return hasEnded(state_->pid); }

void WaitedProgram::wait(int ms) {
  State& s = *state_;
  pollfd fds[2] = {{s.pipeOpen ? s.out : -1, POLLIN, 0}, {s.exitFd, POLLIN, 0}};
  if (::poll(fds, 2, ms) > 0 && s.pipeOpen && fds[0].revents) s.pipeOpen = s.readOutput();
}

std::string WaitedProgram::end() {
  State& s = *state_;
  // The leader is ended or unreaped, so its group's number still names its
  // group: end everything in it, then reap the leader.
  ::kill(-s.pid, SIGKILL);
  const int status = waitChild(s.pid);
  s.reaped = true;
  if (s.exitFd >= 0) ::close(s.exitFd);
  s.exitFd = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : endText(status);
}

bool WaitedProgram::drain(int ms) {
  State& s = *state_;
  if (!s.pipeOpen) return false;
  pollfd fd = {s.out, POLLIN, 0};
  int ready = ::poll(&fd, 1, ms);
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  s.pipeOpen = s.readOutput();
  return s.pipeOpen;
}

bool runsAsAdministrator() { return ::geteuid() == 0; }

// ------------------------------------------------- the program search path

std::string_view searchFolder(std::string_view entry) {
  return !entry.empty() && entry[0] == '/' ? entry : std::string_view();
}

std::vector<std::string> programFileNames(const std::string& name) {
  if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos) return {};
  return {name};
}

bool isProgramFile(const std::string& path) {
  PathInfo info;
  return pathInfo(path, true, &info) == 0 && !info.isFolder && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace vellora
