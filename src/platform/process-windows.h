// The one way the Windows platform layer starts programs, and the reading
// of what they write. Internal to the platform layer, Windows only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32-windows.h"
#include "util/error.h"

namespace vellora {

// Where a child's standard output and error go.
enum class ChildOutput {
  kDiscarded,  // both to the null device
  kOutput,     // standard output into a pipe, standard error to the null device
  kCombined,   // both into one pipe, in the order written
};

// How a child is started.
struct ChildStart {
  // A bare name (no folder) is looked up with findProgram; else argv[0] is
  // the program's path.
  bool search = true;
  // `hidden`: no window (SW_HIDE) and no console (CREATE_NO_WINDOW). Else
  // the program shows itself as it would for the user.
  bool hidden = true;
  // In a job of its own, so that everything it starts can be ended with it.
  // Without, it leaves any job Vellora is in where the system allows, so
  // that it outlives Vellora.
  bool ownJob = false;
  ChildOutput output = ChildOutput::kDiscarded;
};

// A started child: the process, its job (with ownJob, when the system gave
// one: it ends every process in it when closed) and the reading end of its
// pipe, opened for overlapped reads (with a pipe).
struct Child {
  win::Handle process;
  win::Handle job;
  win::Handle out;
};

// Starts argv[0] with the other elements as its arguments: standard input
// from the null device, no handle of ours but the pipe asked for. Fails, as
// `exec: "name": reason`, when the program cannot be started.
Error startChild(const std::vector<std::string>& argv, const ChildStart& how, Child* child);

// "exit status 3", or for the codes of a crash, "exit status 0xc0000005":
// how a program ended, from its exit code.
std::string endText(DWORD exitCode);

// Reads a pipe opened for overlapped reads without ever blocking, one read
// in flight at a time, so that its caller can wait for the pipe and for
// other things at once.
class PipeReader {
 public:
  explicit PipeReader(HANDLE pipe);
  ~PipeReader();  // cancels the read in flight and waits until it has stopped
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Signalled when the read in flight has finished.
  HANDLE ready() const { return event_.get(); }
  bool open() const { return open_; }

  // Hands what finished reads brought to `take`, and starts the next read.
  // False once the pipe has ended.
  bool pump(const std::function<void(const char*, size_t)>& take);

 private:
  HANDLE pipe_;
  win::Handle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  bool open_ = true;
  char buf_[16384];
};

}  // namespace vellora
