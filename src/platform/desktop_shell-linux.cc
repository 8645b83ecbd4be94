// The desktop's own programs on Linux: xdg-open for pages, files and
// folders, the freedesktop file manager interface on the session bus (through
// gdbus) to show a file selected, and zenity's folder dialog.
#include "platform/desktop_shell-linux.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_shell.h"
#include "platform/files.h"
#include "platform/process-linux.h"
#include "platform/process.h"
#include "platform/ui-linux.h"

namespace vellora {

namespace {

constexpr const char* kDialogTitle = "Choose where Vellora saves files";
// How long a file manager may take to take a ShowItems call, in seconds.
// One that is started on demand by the bus needs a moment; one that does not
// answer in time may still show the file, so a time-out is not a reason to
// open a second window.
constexpr const char* kShowItemsTimeout = "10";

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
  Child child;
  Error err = startChild(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
       "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
       "--timeout", kShowItemsTimeout, "['" + fileAddress(path) + "']", "''"},
      true, ChildOutput::kSeparate, &child);
  if (err) return false;
  std::string out, errText;
  readBoth(child.out, child.err, &out, &errText);
  int status = waitChild(child.pid);
  return endedWell(status) || errText.find("Timeout was reached") != std::string::npos;
}

}  // namespace

void openAddressInBrowser(const std::string& address) {
  auto sayOpenByHand = [address](const std::string& why) {
    std::string line = "vellora: no window could be made and no browser opened the page (" + why +
                       "); open " + address + " in a web browser\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  };
  Child child;
  if (Error err = startChild({"xdg-open", address}, true, ChildOutput::kDiscarded, &child)) {
    sayOpenByHand(err.message());
    return;
  }
  // xdg-open reports in its exit status whether it found a program for the
  // address; with some desktops it returns only when the browser does.
  std::thread([pid = child.pid, sayOpenByHand] {
    int status = waitChild(pid);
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
  Child child;
  if (Error err = startChild(argv, true, ChildOutput::kSeparate, &child)) return err;
  std::string out, err;
  readBoth(child.out, child.err, &out, &err);
  int status = waitChild(child.pid);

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
