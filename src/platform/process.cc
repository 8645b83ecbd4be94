// What process.h means the same on every system, written once over each
// system's part (process-linux.cc, process-windows.cc): running a program
// and waiting for it, and the walk of the program search path.
#include "platform/process.h"

#include <algorithm>
#include <cstdint>

#include "platform/paths.h"
#include "platform/system.h"

namespace vellora {

namespace {

// How often `stop` is asked, and the longest wait of one round.
constexpr int kPollMs = 100;
// How long the output pipe is still read once the program's group is gone:
// a process that left the group may hold it open for ever.
constexpr int kDrainMs = 500;

// Appends `n` bytes to `out`, keeping only its last `keep` bytes (the cut is
// made in large steps, so a long output is not moved for every read).
void keepTail(std::string* out, const char* data, size_t n, size_t keep) {
  out->append(data, n);
  if (keep < SIZE_MAX / 4 && out->size() > 2 * keep + 65536) out->erase(0, out->size() - keep);
}

// Whole milliseconds from now until `t`.
int64_t msUntil(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now())
      .count();
}

}  // namespace

Error runProgram(const std::vector<std::string>& argv,
                 std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop,
                 size_t keep, ProgramRun* run) {
  *run = ProgramRun();
  if (argv.empty()) return Error("no program to run");
  WaitedProgram program(
      [run, keep](const char* data, size_t n) { keepTail(&run->output, data, n, keep); });
  if (Error err = program.start(argv)) return err;

  while (!program.ended()) {
    if (std::chrono::steady_clock::now() >= deadline || (stop && stop())) {
      run->stopped = true;
      break;
    }
    program.wait(static_cast<int>(std::clamp<int64_t>(msUntil(deadline), 1, kPollMs)));
  }
  // Whatever is left of the program and of what it started goes now,
  // whether it ended by itself or not.
  const std::string ended = program.end();

  // What the program wrote before it ended is still in the pipe.
  const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainMs);
  for (int64_t left = msUntil(drainUntil); left > 0 && program.drain(static_cast<int>(left));
       left = msUntil(drainUntil)) {
  }
  if (run->output.size() > keep) run->output.erase(0, run->output.size() - keep);

  run->failure = run->stopped ? "signal: killed" : ended;
  return Error();
}

std::string findProgram(const std::string& name) {
  const std::vector<std::string> fileNames = programFileNames(name);
  if (fileNames.empty()) return "";
  const std::string path = environmentValue("PATH");
  for (std::string_view rest = path; !rest.empty();) {
    const size_t end = rest.find(pathListSeparator());
    const std::string_view dir = searchFolder(rest.substr(0, end));
    if (!dir.empty()) {
      const std::string base =
          std::string(dir) + (isPathSeparator(dir.back()) ? "" : std::string(1, pathSeparator()));
      for (const std::string& fileName : fileNames)
        if (isProgramFile(base + fileName)) return base + fileName;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace vellora
