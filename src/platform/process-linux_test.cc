// Starting programs on Linux: what a started program gets of Vellora (and
// what it must not), read from /proc by the program itself, and what the
// search of the program search path makes of a file that may not be run.
// What every system does alike is in platform_contract_test.cc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
using test::PathOverride;
using test::writeProgram;


// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "";
}

bool hasSignal(const std::string& hexMask, int sig) {
  return (std::stoull(hexMask, nullptr, 16) >> (sig - 1)) & 1;
}

// While it lives, this process ignores SIGUSR2 and the calling thread blocks
// SIGUSR1: what a program started now must not inherit.
class SignalsChanged {
 public:
  SignalsChanged() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &oldAction_);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask_);
  }
  ~SignalsChanged() {
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    sigaction(SIGUSR2, &oldAction_, nullptr);
  }

 private:
  struct sigaction oldAction_ {};
  sigset_t oldMask_;
};

TEST(StartTest, AProgramGetsNothingOfOursButWhatWasAskedFor) {
  using Starter = std::function<Error(const std::vector<std::string>&)>;
  struct {
    const char* name;
    Starter start;
    const char* output;  // where its standard error goes
  } cases[] = {
      {"started and left running", [](const auto& argv) { return startProgram(argv); },
       "/dev/null"},
      {"run and waited for",
       [](const auto& argv) {
         ProgramRun run;
         return runProgram(argv, std::chrono::steady_clock::now() + std::chrono::seconds(30), {},
                           4096, &run);
       },
       "pipe:"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The program writes down what it has, as the kernel sees it. (The
    // shell points its own standard output at each file it writes, so its
    // standard error tells where output goes.)
    const std::string program = dir / "facts";
    writeProgram(program,
                 "#!/bin/sh\n"
                 "ls -l /proc/$$/fd/ > \"$1/fds\"\n"
                 // Read by the shell itself: while it waits for a child
                 // of its own, the shell blocks every signal.
                 "while IFS= read -r l; do echo \"$l\"; done < /proc/$$/status > \"$1/status\"\n"
                 "cat /proc/$$/stat > \"$1/stat\"\n"
                 ": > \"$1/done\"\n");
    // A descriptor of ours that is handed on unless the starter stops it.
    const std::string marker = dir / "marker";
    writeFile(marker, "");
    const int open = ::open(marker.c_str(), O_RDONLY);
    ASSERT_GE(open, 0);
    {
      SignalsChanged changed;
      ASSERT_FALSE(c.start({program, dir.path()})) << c.name;
    }
    ::close(open);
    for (int i = 0; i < 200 && !test::exists(dir / "done"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(test::exists(dir / "done")) << c.name;

    const std::string fds = readFile(dir / "fds");
    EXPECT_EQ(fds.find(marker), std::string::npos) << c.name << "\n" << fds;
    EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << c.name << "\n" << fds;
    EXPECT_NE(fds.find(std::string(" 2 -> ") + c.output), std::string::npos) << c.name << "\n"
                                                                             << fds;

    const std::string status = readFile(dir / "status");
    EXPECT_FALSE(hasSignal(statusField(status, "SigIgn"), SIGUSR2)) << c.name << "\n" << status;
    EXPECT_FALSE(hasSignal(statusField(status, "SigBlk"), SIGUSR1)) << c.name << "\n" << status;

    // Its own session, so no terminal, and a group it leads, that can be
    // ended as one.
    const std::string stat = readFile(dir / "stat");
    const std::string fields = stat.substr(stat.rfind(')') + 2);
    char state = 0;
    int pid = std::stoi(stat), ppid = 0, group = 0, session = 0;
    ASSERT_EQ(std::sscanf(fields.c_str(), "%c %d %d %d", &state, &ppid, &group, &session), 4);
    EXPECT_EQ(group, pid) << c.name;
    EXPECT_EQ(session, pid) << c.name;
  }
}

TEST(FindProgramTest, AFileThatMayNotBeRunIsPassedOver) {
  TempDir a, b;
  writeFile(a / "other", "#!/bin/sh\n");
  writeProgram(b / "other", "#!/bin/sh\n");
  PathOverride p(a.path() + ":" + b.path());
  EXPECT_EQ(findProgram("other"), b / "other");
}

}  // namespace
}  // namespace vellora
