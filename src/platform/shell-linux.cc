// The desktop's own programs on Linux: xdg-open for pages, files and
// folders, the freedesktop file manager interface on the session bus (through
// gdbus) to show a file selected, and zenity's folder dialog.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop-linux.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process-linux.h"
#include "platform/process.h"

extern char** environ;

namespace vellora {

namespace {

constexpr const char* kDialogTitle = "Choose where Vellora saves files";
// How long a file manager may take to take a ShowItems call, in seconds.
// One that is started on demand by the bus needs a moment; one that does not
// answer in time may still show the file, so a time-out is not a reason to
// open a second window.
constexpr const char* kShowItemsTimeout = "10";

// A child program started hidden: from an argument vector (no shell), with
// standard input from the null device, in a session of its own (no
// terminal, no signals from ours). Its standard output and error go into
// pipes when `out` and `err` are given, else to the null device, or, when
// `silence` is false, where ours go.
Error spawnHidden(const std::vector<std::string>& argv, pid_t* pid, int* out, int* err,
                  bool silence = true) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((out && ::pipe2(outPipe, O_CLOEXEC) != 0) || (err && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return Error("pipe: " + systemMessage(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else if (silence) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err) {
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  } else if (silence) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return Error("exec: " + quote(argv[0]) + ": " + systemMessage(rc));
  }
  if (out) {
    ::close(outPipe[1]);
    *out = outPipe[0];
  }
  if (err) {
    ::close(errPipe[1]);
    *err = errPipe[0];
  }
  return Error();
}

// The wait status of `pid`, once it has ended.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool endedWell(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Reads the two pipes to their ends, together, so that a child that fills
// one of them is never stuck while the other is read.
void readBoth(int outFd, int errFd, std::string* out, std::string* err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        open--;
      }
    }
  }
  ::close(outFd);
  ::close(errFd);
}

// The folder that holds `path`: "/a/b" for "/a/b/c" and for "/a/b/c/".
std::string containingFolder(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// Asks the desktop's file manager, through org.freedesktop.FileManager1 on
// the session bus, to show `path` selected in its folder. False when there
// is no session bus, no file manager took the call, or gdbus is missing.
bool showItemOnBus(const std::string& path) {
  pid_t pid = 0;
  int outFd = -1, errFd = -1;
  Error err = spawnHidden(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
       "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
       "--timeout", kShowItemsTimeout, "['" + fileAddress(path) + "']", "''"},
      &pid, &outFd, &errFd);
  if (err) return false;
  std::string out, errText;
  readBoth(outFd, errFd, &out, &errText);
  int status = waitFor(pid);
  return endedWell(status) || errText.find("Timeout was reached") != std::string::npos;
}

}  // namespace

Error startProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no program to start");
  pid_t pid = 0;
  if (Error err = spawnHidden(argv, &pid, nullptr, nullptr, false)) return err;
  std::thread([pid] { waitFor(pid); }).detach();
  return Error();
}

void openAddressInBrowser(const std::string& address) {
  auto sayOpenByHand = [address](const std::string& why) {
    std::string line = "vellora: no window could be made and no browser opened the page (" + why +
                       "); open " + address + " in a web browser\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };
  pid_t pid = 0;
  if (Error err = spawnHidden({"xdg-open", address}, &pid, nullptr, nullptr)) {
    sayOpenByHand(err.message());
    return;
  }
  // xdg-open reports in its exit status whether it found a program for the
  // address; with some desktops it returns only when the browser does.
  std::thread([pid, sayOpenByHand] {
    int status = waitFor(pid);
    if (!endedWell(status)) sayOpenByHand("xdg-open: " + endText(status));
  }).detach();
}

Error openPath(const std::string& path, bool select) {
  if (select) {
    if (showItemOnBus(path)) return Error();
    return startProgram({"xdg-open", containingFolder(path)});
  }
  return startProgram({"xdg-open", path});
}

Error chooseFolder(std::string* dir) {
  dir->clear();
  std::vector<std::string> argv = {"zenity", "--file-selection", "--directory",
                                   std::string("--title=") + kDialogTitle};
  // Above Vellora's window, and tied to it, when there is one.
  std::string parent = dialogParent();
  if (!parent.empty()) {
    argv.push_back("--modal");
    argv.push_back("--attach=" + parent);
  }
  pid_t pid = 0;
  int outFd = -1, errFd = -1;
  if (Error err = spawnHidden(argv, &pid, &outFd, &errFd)) return err;
  std::string out, err;
  readBoth(outFd, errFd, &out, &err);
  int status = waitFor(pid);

  if (endedWell(status)) {
    // The folder and one line feed. Nothing else is trimmed: a Linux folder
    // name may begin or end with a blank.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    *dir = out;
    return Error();
  }
  // Status 1 is a cancel, and also what zenity says when it has no screen
  // to show the dialog on; its message tells the two apart.
  size_t noDisplay = err.find("cannot open display");
  if (noDisplay != std::string::npos) {
    std::string why = err.substr(noDisplay, err.find('\n', noDisplay) - noDisplay);
    return Error("zenity: " + why);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return Error();
  return Error("zenity: " + endText(status));
}

}  // namespace vellora
