// The Linux side of the platform contract test (platform_contract_test.cc):
// the helper program is a script of /bin/sh, a program file is one that may
// be run, and a lock's waiter shows in /proc/locks.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace vellora::contract {

std::vector<std::string> helperProgram(const std::string& dir, int lines, bool child, bool hang,
                                       int status) {
  std::string script;
  if (lines > 0) script += "seq 1 " + std::to_string(lines) + "\n";
  if (child) script += "sleep 1000000 &\necho $! > '" + dir + "/child'\n";
  script += hang ? "sleep 1000000\n" : "exit " + std::to_string(status) + "\n";
  return {"/bin/sh", "-c", script};
}

bool processEnded(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // "pid (name) S ...": the state follows the name's closing parenthesis.
  const size_t close = stat.rfind(')');
  const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  return state == 'Z' || state == 'X';
}

std::string programFileName(const std::string& name) { return name; }

void makeProgramFile(const std::string& path) { test::writeProgram(path, "#!/bin/sh\n"); }

namespace {

// Whether /proc/locks lists a lock request that waits on the file `inode`:
// "2: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
bool lockAwaited(ino_t inode) {
  std::ifstream in("/proc/locks");
  const std::string ending = ":" + std::to_string(inode);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, pid, device;
    fields >> number >> arrow >> kind >> mode >> access >> pid >> device;
    if (arrow == "->" && kind == "FLOCK" && device.size() > ending.size() &&
        device.ends_with(ending))
      return true;
  }
  return false;
}

}  // namespace

std::thread startLockWaiter(const std::string& path, std::function<void()> wait) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread waiter([wait = std::move(wait), done] {
    wait();
    *done = true;
  });
  test::eventually([&] { return *done || lockAwaited(st.st_ino); });
  return waiter;
}

}  // namespace vellora::contract
