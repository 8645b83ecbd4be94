// Starting programs on Windows: the one starter (CreateProcessW from a
// command line quoted so that the program's C runtime gives back exactly
// the argument vector, handing on only the handles listed for it), the
// programs started and left running, what the program search path holds
// (with PATHEXT), and the programs that Vellora runs and waits for, each in
// a job object so that ending it ends everything it started, their output
// read through one overlapped pipe. The waiting and the walk of the search
// path are in process.cc.
#include "platform/process-windows.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"

namespace vellora {

namespace {

// The exit code given to processes ended by force.
constexpr UINT kKilledCode = 1;

// `arg` quoted for the C runtime's parser: within quotes, backslashes are
// doubled only where a quote follows them, and every quote of the text is
// escaped.
void appendArgument(std::wstring* cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *cmd += arg;
    return;
  }
  *cmd += L'"';
  for (size_t i = 0;; i++) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      backslashes++;
      i++;
    }
    if (i == arg.size()) {
      cmd->append(backslashes * 2, L'\\');  // the closing quote follows
      break;
    }
    if (arg[i] == L'"') {
      cmd->append(backslashes * 2 + 1, L'\\');
    } else {
      cmd->append(backslashes, L'\\');
    }
    *cmd += arg[i];
  }
  *cmd += L'"';
}

// The command line of `argv`. The program's name follows rules of its own:
// it runs to the next quote, backslashes and all, so it is only put in
// quotes (it cannot hold one).
std::wstring commandLine(const std::vector<std::wstring>& argv) {
  std::wstring cmd;
  const std::wstring& program = argv[0];
  if (program.empty() || program.find_first_of(L" \t") != std::wstring::npos) {
    cmd = L'"' + program + L'"';
  } else {
    cmd = program;
  }
  for (size_t i = 1; i < argv.size(); i++) {
    cmd += L' ';
    appendArgument(&cmd, argv[i]);
  }
  return cmd;
}

// A pipe whose reading end is ours, opened for overlapped reads, and whose
// writing end may be handed to a child. An anonymous pipe cannot be read
// overlapped, so it is a named pipe with a name no one else can have taken
// (FILE_FLAG_FIRST_PIPE_INSTANCE), connected at once.
Error makePipe(win::Handle* readEnd, win::Handle* writeEnd) {
  for (int attempt = 0;; attempt++) {
    unsigned char raw[8];
    if (Error err = randomBytes(raw, sizeof raw)) return err;
    std::wstring name = L"\\\\.\\pipe\\vellora-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned char b : raw) {
      wchar_t two[3];
      std::swprintf(two, 3, L"%02x", b);
      name += two;
    }
    HANDLE r = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr);
    if (r == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if ((err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY) && attempt < 10) continue;
      return Error("pipe: " + win::describe(err));
    }
    readEnd->reset(r);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    writeEnd->reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!*writeEnd) {
      Error err("pipe: " + win::describe(GetLastError()));
      readEnd->reset();
      return err;
    }
    return Error();
  }
}

// The extensions of the search path that name programs CreateProcessW
// starts itself, lower-cased, in PATHEXT's order. A batch file would run
// through cmd.exe, whose reading of the command line is not the argument
// vector's; the other kinds need a program of their own.
std::vector<std::string> programExtensions() {
  std::string list = environmentValue("PATHEXT");
  if (list.empty()) list = ".COM;.EXE";
  std::vector<std::string> out;
  for (std::string_view rest = list; !rest.empty();) {
    size_t semi = rest.find(';');
    std::string ext(rest.substr(0, semi));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((ext == ".exe" || ext == ".com") && std::find(out.begin(), out.end(), ext) == out.end())
      out.push_back(ext);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

bool endsWithProgramExtension(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.ends_with(".exe") || lower.ends_with(".com");
}

// A folder named from the root of a drive or a network share; not one named
// from the current folder, or from the current folder of a drive ("C:x").
bool absoluteFolder(std::string_view dir) {
  if (dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/'))
    return true;
  return dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' &&
         (dir[2] == '\\' || dir[2] == '/');
}

// Ends the child and everything in its job.
void endTree(const Child& child) {
  if (child.job) {
    TerminateJobObject(child.job.get(), kKilledCode);
  } else {
    TerminateProcess(child.process.get(), kKilledCode);
  }
}

}  // namespace

std::string endText(DWORD exitCode) {
  if (exitCode >= 0xC0000000u) return format("exit status 0x%08lx", exitCode);
  return "exit status " + std::to_string(exitCode);
}

Error startChild(const std::vector<std::string>& argv, const ChildStart& how, Child* child) {
  *child = Child();
  if (argv.empty()) return Error("no program to start");
  auto fail = [&argv](const std::string& why) {
    return Error("exec: " + quote(argv[0]) + ": " + why);
  };
  std::string program = argv[0];
  if (how.search && program.find_first_of("/\\:") == std::string::npos) {
    program = findProgram(argv[0]);
    if (program.empty()) return fail(systemMessage(ENOENT));
  }
  std::wstring app;
  if (!win::toWide(program, &app) || app.find(L'\0') != std::wstring::npos)
    return fail(systemMessage(EINVAL));
  for (wchar_t& c : app)
    if (c == L'/') c = L'\\';
  std::vector<std::wstring> wide;
  for (const auto& a : argv) {
    std::wstring w;
    if (!win::toWide(a, &w) || w.find(L'\0') != std::wstring::npos)
      return fail(systemMessage(EINVAL));
    wide.push_back(std::move(w));
  }
  if (wide[0].find(L'"') != std::wstring::npos) return fail(systemMessage(EINVAL));
  std::wstring cmd = commandLine(wide);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                              nullptr));
  if (!nul) return fail(win::describe(GetLastError()));
  win::Handle readEnd, writeEnd;
  if (how.output != ChildOutput::kDiscarded)
    if (Error err = makePipe(&readEnd, &writeEnd)) return fail(err.message());

  // Only the handles listed here go to the child, whatever else of ours is
  // inheritable: the listener, other requests' files and pipes.
  HANDLE handed[2] = {nul.get(), writeEnd.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> listBuf(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
    return fail(win::describe(GetLastError()));
  struct ListOwner {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListOwner() { DeleteProcThreadAttributeList(list); }
  } owner{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed,
                                 (writeEnd ? 2 : 1) * sizeof(HANDLE), nullptr, nullptr))
    return fail(win::describe(GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | (how.hidden ? STARTF_USESHOWWINDOW : 0);
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = how.output == ChildOutput::kDiscarded ? nul.get() : writeEnd.get();
  si.StartupInfo.hStdError = how.output == ChildOutput::kCombined ? writeEnd.get() : nul.get();
  si.lpAttributeList = list;
  // A program waited for is held until it is in its job, so that nothing it
  // starts escapes the job.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                (how.hidden ? CREATE_NO_WINDOW : 0) |
                (how.ownJob ? CREATE_SUSPENDED : CREATE_BREAKAWAY_FROM_JOB);
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                nullptr, &si.StartupInfo, &pi);
  if (!started && !how.ownJob && GetLastError() == ERROR_ACCESS_DENIED) {
    // Vellora's own job does not let programs leave it: they stay in it.
    started =
        CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                       flags & ~CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si.StartupInfo, &pi);
  }
  if (!started) return fail(win::describe(GetLastError()));
  child->process.reset(pi.hProcess);
  win::Handle thread(pi.hThread);
  if (how.ownJob) {
    win::Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // Where jobs do not nest (before Windows 8, inside a job of someone
    // else's), the program runs without one, and only it can be ended.
    if (job &&
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) &&
        AssignProcessToJobObject(job.get(), pi.hProcess))
      child->job = std::move(job);
    ResumeThread(thread.get());
  }
  child->out = std::move(readEnd);
  return Error();
}

// ------------------------------------------------------------ pipe reader

PipeReader::PipeReader(HANDLE pipe)
    : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  ov_.hEvent = event_.get();
  open_ = event_ && pipe && pipe != INVALID_HANDLE_VALUE;
}

PipeReader::~PipeReader() {
  if (!pending_) return;
  // The read must be over before its buffer and OVERLAPPED go.
  CancelIoEx(pipe_, &ov_);
  DWORD n = 0;
  GetOverlappedResult(pipe_, &ov_, &n, TRUE);
}

bool PipeReader::pump(const std::function<void(const char*, size_t)>& take) {
  // A few rounds at most: a pipe that is always full must not keep the
  // caller from its other work. The event of a finished read stays set.
  for (int round = 0; open_ && round < 16; round++) {
    if (pending_) {
      DWORD n = 0;
      if (!GetOverlappedResult(pipe_, &ov_, &n, FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) return true;
        pending_ = false;
        open_ = false;  // ERROR_BROKEN_PIPE: every writer has let go
        break;
      }
      pending_ = false;
      if (n > 0) take(buf_, n);
    }
    if (!ReadFile(pipe_, buf_, sizeof buf_, nullptr, &ov_) && GetLastError() != ERROR_IO_PENDING) {
      open_ = false;
      break;
    }
    pending_ = true;  // also when it finished at once: its result is taken above
  }
  return open_;
}

// ------------------------------------------------------------ process.h

Error startProgram(const std::vector<std::string>& argv) {
  Child child;
  return startChild(argv, ChildStart(), &child);
}

struct WaitedProgram::State {
  std::function<void(const char*, size_t)> output;
  Child child;
  // Declared after the child: it goes first, while the pipe is still open.
  std::unique_ptr<PipeReader> reader;
  bool failed = false;  // a wait failed: the program can no longer be waited for
  bool done = false;    // end() has run
};

WaitedProgram::WaitedProgram(std::function<void(const char*, size_t)> output)
    : state_(std::make_unique<State>()) {
  state_->output = std::move(output);
}

// The job, when there is one, ends everything in it as its handle closes.
WaitedProgram::~WaitedProgram() {
  if (state_->child.process && !state_->child.job && !state_->done) endTree(state_->child);
}

Error WaitedProgram::start(const std::vector<std::string>& argv) {
  State& s = *state_;
  ChildStart how;
  how.search = false;
  how.ownJob = true;
  how.output = ChildOutput::kCombined;
  if (Error err = startChild(argv, how, &s.child)) return err;
  s.reader = std::make_unique<PipeReader>(s.child.out.get());
  s.reader->pump(s.output);
  return Error();
}

bool WaitedProgram::ended() {
  return state_->failed || WaitForSingleObject(state_->child.process.get(), 0) != WAIT_TIMEOUT;
}

void WaitedProgram::wait(int ms) {
  State& s = *state_;
  HANDLE waits[2] = {s.child.process.get(), s.reader->ready()};
  DWORD r = WaitForMultipleObjects(s.reader->open() ? 2 : 1, waits, FALSE, static_cast<DWORD>(ms));
  if (r == WAIT_OBJECT_0 + 1) {
    s.reader->pump(s.output);
  } else if (r == WAIT_FAILED) {
    s.failed = true;
  }
}

std::string WaitedProgram::end() {
  State& s = *state_;
  s.done = true;
  endTree(s.child);
  WaitForSingleObject(s.child.process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(s.child.process.get(), &code);
  return code == 0 ? "" : endText(code);
}

bool WaitedProgram::drain(int ms) {
  State& s = *state_;
  if (!s.reader->open()) return false;
  if (WaitForSingleObject(s.reader->ready(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
  s.reader->pump(s.output);
  return s.reader->open();
}

bool runsAsAdministrator() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  win::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

// ------------------------------------------------- the program search path

std::string_view searchFolder(std::string_view entry) {
  if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"')
    entry = entry.substr(1, entry.size() - 2);
  return absoluteFolder(entry) ? entry : std::string_view();
}

std::vector<std::string> programFileNames(const std::string& name) {
  if (name.empty() || name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return {};
  if (endsWithProgramExtension(name)) return {name};
  std::vector<std::string> names;
  for (const std::string& ext : programExtensions()) names.push_back(name + ext);
  return names;
}

bool isProgramFile(const std::string& path) {
  PathInfo info;
  return pathInfo(path, true, &info) == 0 && info.isFile;
}

}  // namespace vellora
