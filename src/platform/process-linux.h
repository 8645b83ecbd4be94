// The one way the Linux platform layer starts programs. Internal to the
// platform layer: nothing outside src/platform/ includes this.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.h"

namespace vellora {

// Where a child's standard output and error go.
enum class ChildOutput {
  kDiscarded,  // both to the null device
  kSeparate,   // each into a pipe of its own
  kCombined,   // both into one pipe, in the order written
};

// A started child and the reading ends of its pipes (-1 where there is
// none), which the caller owns and closes.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output, or both with kCombined
  int err = -1;  // standard error, with kSeparate
};

// Starts argv[0] with the other elements as its arguments, hidden: from the
// argument vector (never through a shell), standard input from the null
// device, no descriptor of ours but the pipes asked for, every signal at
// its default and none blocked, in a session of its own (no terminal; it
// leads a process group that can be ended as one). argv[0] is a path; with
// `search`, a bare name (no slash) is looked up with findProgram. Fails, as
// `exec: "name": reason`, when the program cannot be started.
Error startChild(const std::vector<std::string>& argv, bool search, ChildOutput output,
                 Child* child);

// The wait status of `pid` once it has ended (it is reaped).
int waitChild(pid_t pid);

// "exit status 3", "signal: killed": how a program ended, from its wait
// status, in the words the error replies use.
std::string endText(int status);

}  // namespace vellora
