// Programs Vellora starts: the desktop's helpers it starts and leaves
// running, and the helpers it runs and waits for, such as the browser that
// prints a page. One implementation file per system, and process.cc for
// what is written once over them; the build picks the system's.
//
// Every program is started hidden: from an argument vector, never through a
// shell, standard input from the null device, no terminal, none of
// Vellora's open files or sockets, and the system's default handling of
// signals, as the leader of a process group of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vellora {

// Starts `argv[0]` (a bare name is looked up with findProgram) with the other
// elements as its arguments. Does not wait for it; the child is reaped in
// the background. Fails when the program cannot start.
Error startProgram(const std::vector<std::string>& argv);

// How a program run by runProgram ended.
struct ProgramRun {
  bool stopped = false;  // ended by force, because the deadline passed or
                         // `stop` answered true
  std::string failure;   // "" when it exited with status 0; else how it ended,
                         // as "exit status 3" or "signal: killed"
  std::string output;    // its standard output and error as one text, in the
                         // order written: the last `keep` bytes of it
};

// Runs the program at the path `argv[0]` (not looked up on the search path)
// with the other elements as its arguments, and waits until it ends, or
// until `deadline` passes or `stop` (asked every tenth of a second; may be
// empty) answers true, when its whole process group is killed. When the
// program ends by itself, whatever is left of its group is killed too, so
// nothing it started outlives the call. Fails only when the program cannot
// be started.
Error runProgram(const std::vector<std::string>& argv,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop,
                 size_t keep, ProgramRun* run);

// The full path of the program `name` as the program search path finds it:
// in the first folder of the path that holds a file of that name which
// this process may run. "" when there is none. Only absolute folders of the
// search path count: a relative one names a place relative to wherever the
// server happens to stand.
std::string findProgram(const std::string& name);

// True when this process runs with the administrator's rights (root).
bool runsAsAdministrator();

// ------------------------------------------------------- each system's part
// What process.cc builds runProgram and findProgram on, given by each
// system's file. Only the platform layer calls these.

// A program run and waited for: started hidden in a group of its own (a
// process group on Linux, a job on Windows), its standard output and error
// in one pipe whose bytes go to `output`, and ended with everything in its
// group. Going, it ends whatever is left of that group.
class WaitedProgram {
 public:
  explicit WaitedProgram(std::function<void(const char*, size_t)> output);
  ~WaitedProgram();
  WaitedProgram(const WaitedProgram&) = delete;
  WaitedProgram& operator=(const WaitedProgram&) = delete;

  // Starts the program at the path argv[0] (not looked up). Fails, as
  // `exec: "name": reason`, when it cannot be started.
  Error start(const std::vector<std::string>& argv);
  // Whether the program has ended (or can no longer be waited for). An
  // ended program keeps its group until end().
  bool ended();
  // Waits up to `ms` milliseconds for the program to end or to write.
  void wait(int ms);
  // Ends whatever is left of the program and its group, and waits for it:
  // how the program ended, as "exit status 3", or "" for exit status 0.
  // (What a program ended by force reads is the system's; runProgram
  // names that itself.)
  std::string end();
  // After end(), waits up to `ms` milliseconds for what is left in the
  // pipe: false once the pipe has ended, or when nothing came in time.
  bool drain(int ms);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The folder that an entry of the program search path names, when it is
// one that counts (absolute); else "". On Windows, quotes around the entry
// are dropped.
std::string_view searchFolder(std::string_view entry);

// The file names that the program `name` may have in a folder of the search
// path, in the order they are tried; none when `name` is not a bare name (it
// holds a folder, a drive or a NUL). Linux: `name` itself. Windows: `name`
// when it ends in .exe or .com, else `name` with each of those two that
// PATHEXT lists, in its order.
std::vector<std::string> programFileNames(const std::string& name);

// Whether the file at `path` is one this process may start as a program.
bool isProgramFile(const std::string& path);

}  // namespace vellora
