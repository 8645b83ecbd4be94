// Starting programs on Linux: the one starter (posix_spawn, in a session,
// so a process group, of their own), the program search path, and the
// programs that Vellora runs and waits for, their output read through one
// pipe, ended with their whole group.
#include "platform/process-linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

extern char** environ;

namespace vellora {

namespace {

// How often `stop` is asked, and the longest wait of one poll.
constexpr int kPollMs = 100;
// How long the output pipe is still read once the group is gone: a process
// that left the group (a session of its own) may hold it open for ever.
constexpr int kDrainMs = 500;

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

// Appends `n` bytes to `out`, keeping only its last `keep` bytes (the cut is
// made in large steps, so a long output is not moved for every read).
void keepTail(std::string* out, const char* data, size_t n, size_t keep) {
  out->append(data, n);
  if (out->size() > 2 * keep + 65536) out->erase(0, out->size() - keep);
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

Error runProgram(const std::vector<std::string>& argv,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop,
                 size_t keep, ProgramRun* run) {
  *run = ProgramRun();
  if (argv.empty()) return Error("no program to run");
  Child child;
  if (Error err = startChild(argv, false, ChildOutput::kCombined, &child)) return err;
  const pid_t pid = child.pid;

  int outFd = child.out;
  int exitFd = exitDescriptor(pid);
  char buf[16384];
  // Reads what is ready on the pipe; false at its end.
  auto readOutput = [&]() {
    ssize_t n = ::read(outFd, buf, sizeof buf);
    if (n > 0) {
      keepTail(&run->output, buf, static_cast<size_t>(n), keep);
      return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  };

  bool pipeOpen = true;
  while (!hasEnded(pid)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (stop && stop())) {
      run->stopped = true;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int wait = static_cast<int>(std::min<int64_t>(std::max<int64_t>(left, 1), kPollMs));
    pollfd fds[2] = {{pipeOpen ? outFd : -1, POLLIN, 0}, {exitFd, POLLIN, 0}};
    if (::poll(fds, 2, wait) > 0 && pipeOpen && fds[0].revents) pipeOpen = readOutput();
  }
  // The leader is ended or unreaped, so its group's number still names its
  // group: end everything in it, then reap the leader.
  ::kill(-pid, SIGKILL);
  const int status = waitChild(pid);
  if (exitFd >= 0) ::close(exitFd);

  // What the program wrote before it ended is still in the pipe.
  auto drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  while (pipeOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    drainUntil - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd fd = {outFd, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    pipeOpen = readOutput();
  }
  ::close(outFd);
  if (run->output.size() > keep) run->output.erase(0, run->output.size() - keep);

  if (run->stopped || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    run->failure = endText(status);
  return Error();
}

bool runsAsAdministrator() { return ::geteuid() == 0; }

std::string findProgram(const std::string& name) {
  if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos) return "";
  const std::string path = environmentValue("PATH");
  for (std::string_view rest = path; !rest.empty();) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + (dir.back() == '/' ? "" : "/") + name;
      PathInfo info;
      if (pathInfo(candidate, true, &info) == 0 && !info.isFolder &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

}  // namespace vellora
