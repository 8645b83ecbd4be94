// The Windows side of the platform contract test (platform_contract_test.cc):
// the helper program is this test program itself, started with a flag that
// gives it the helper's part; a program file is an .exe; and a lock's waiter
// is seen by a function queued to its thread, which runs once the thread
// waits for the folder's lock.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_file.h"
#include "platform/win32-windows.h"
#include "test_util.h"

namespace vellora::contract {

namespace {

std::string selfPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return win::toUtf8(std::wstring(buf, n));
}

// Started as `<test program> --contract-helper LINES CHILD HANG STATUS DIR`,
// the program plays the helper (see helperProgram) instead of running the
// tests.
int helperPart(LPWSTR* argv) {
  const int lines = std::wcstol(argv[2], nullptr, 10);
  const bool child = std::wcscmp(argv[3], L"1") == 0;
  const bool hang = std::wcscmp(argv[4], L"1") == 0;
  const int status = std::wcstol(argv[5], nullptr, 10);
  const std::string dir = win::toUtf8(argv[6]);
  std::string out;
  for (int i = 1; i <= lines; i++) out += std::to_string(i) + "\n";
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &wrote,
            nullptr);
  if (child) {
    // The same helper, hanging and writing nothing, holding no handle of ours.
    std::wstring self, cmd;
    win::toWide(selfPath(), &self);
    cmd = L"\"" + self + L"\" --contract-helper 0 0 1 0 \"" + std::wstring(argv[6]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
      return 100;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    const std::string pid = std::to_string(pi.dwProcessId) + "\n";
    if (writeFileFrom(dir + "\\child",
                      [&](const Sink& sink) { return sink(pid.data(), pid.size()); }))
      return 101;
  }
  if (hang) Sleep(INFINITE);
  return status;
}

const bool kHelperDone = [] {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc == 7 && std::wcscmp(argv[1], L"--contract-helper") == 0)
    ExitProcess(static_cast<UINT>(helperPart(argv)));
  LocalFree(argv);
  return false;
}();

}  // namespace

std::vector<std::string> helperProgram(const std::string& dir, int lines, bool child, bool hang,
                                       int status) {
  return {selfPath(),
          "--contract-helper",
          std::to_string(lines),
          child ? "1" : "0",
          hang ? "1" : "0",
          std::to_string(status),
          dir};
}

bool processEnded(int64_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process any more
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

std::string programFileName(const std::string& name) { return name + ".exe"; }

void makeProgramFile(const std::string& path) { test::writeFile(path, "MZ"); }

namespace {

struct WaiterSigns {
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
};

void CALLBACK noteWaiting(ULONG_PTR signs) {
  reinterpret_cast<WaiterSigns*>(signs)->waiting = true;
}

}  // namespace

std::thread startLockWaiter(const std::string& path, std::function<void()> wait) {
  auto signs = std::make_shared<WaiterSigns>();
  std::promise<HANDLE> self;
  std::future<HANDLE> thread = self.get_future();
  std::thread waiter([&self, wait = std::move(wait), signs] {
    HANDLE me = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &me, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    self.set_value(me);
    wait();
    signs->done = true;
  });
  // The folder's waiter sleeps alertably between its looks at the lock:
  // the queued function runs in the first of those sleeps.
  HANDLE me = thread.get();
  if (me) {
    QueueUserAPC(noteWaiting, me, reinterpret_cast<ULONG_PTR>(signs.get()));
    CloseHandle(me);
  }
  test::eventually([&] { return signs->waiting || signs->done; });
  return waiter;
}

}  // namespace vellora::contract
