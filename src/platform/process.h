// Programs Vellora starts: the desktop's helpers it starts and leaves
// running, and the helpers it runs and waits for, such as the browser that
// prints a page. One implementation file per system; the build picks it.
//
// Every program is started hidden: from an argument vector, never through a
// shell, standard input from the null device, no terminal, none of
// Vellora's open files or sockets, and the system's default handling of
// signals, as the leader of a process group of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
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

}  // namespace vellora
