// Looks at Vellora's window the way the rest of the desktop sees it: from
// another process, through Windows' own calls. Each argument is a command,
// run in order, and each prints one JSON line on standard output:
//
//   find MS      wait up to MS ms for the window to be shown; describe it
//   gone MS      wait up to MS ms for the window to be gone
//   size W H     resize the window from outside, with SetWindowPos
//   dpi DPI L T R B
//                tell the window it moved to a monitor of DPI dots per inch,
//                suggesting the rectangle L T R B
//   activate     tell the window it was activated
//   close MS     ask the window to close, as its close button does, and
//                wait up to MS ms for its process to end
//
// The window is the top-level one titled "Vellora — PDF Converter". Its
// icons are not among what it tells: Wine neither passes WM_GETICON between
// processes nor lets another process read or draw an icon, so the tests
// read them from the window's X window instead.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "windows_tool.h"

namespace {

using Json = nlohmann::ordered_json;

const wchar_t kTitle[] = L"Vellora \u2014 PDF Converter";

using vellora::test::utf8;

void print(const Json& line) { std::cout << line.dump() << std::endl; }

HWND window() { return FindWindowW(nullptr, kTitle); }

// Polls every 20 ms until `done` or `ms` have passed; answers `done()`.
template <typename F>
bool waitFor(int ms, F done) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (!done() && GetTickCount64() < end) Sleep(20);
  return done();
}

Json geometry(HWND hwnd) {
  RECT r{}, c{};
  GetWindowRect(hwnd, &r);
  GetClientRect(hwnd, &c);
  return {{"rect", {r.left, r.top, r.right, r.bottom}}, {"client", {c.right, c.bottom}}};
}

Json find(int ms) {
  HWND hwnd = nullptr;
  if (!waitFor(ms, [&] { return (hwnd = window()) && IsWindowVisible(hwnd); }))
    return {{"found", false}};
  wchar_t className[256];
  int n = GetClassNameW(hwnd, className, 256);
  std::wstring title(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  title.resize(
      static_cast<size_t>(GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()))));
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  Json line = {{"found", true},
               {"class", utf8(std::wstring(className, static_cast<size_t>(n)))},
               {"title", utf8(title)}};
  line.update(geometry(hwnd));
  line["style"] = static_cast<uint32_t>(GetWindowLongW(hwnd, GWL_STYLE));
  line["exStyle"] = static_cast<uint32_t>(GetWindowLongW(hwnd, GWL_EXSTYLE));
  line["topLevel"] = GetAncestor(hwnd, GA_PARENT) == GetDesktopWindow();
  line["screen"] = {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  line["pid"] = pid;
  return line;
}

Json size(int w, int h) {
  HWND hwnd = window();
  if (!hwnd) return {{"error", "no window"}};
  SetWindowPos(hwnd, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  return geometry(hwnd);
}

// WM_DPICHANGED carries a pointer to the suggested rectangle, and the
// pointer reaches the other process as it is (Wine copies nothing): the
// rectangle has to be written into the window's own process first.
Json dpiChanged(int dpi, const RECT& suggested) {
  HWND hwnd = window();
  if (!hwnd) return {{"error", "no window"}};
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, pid);
  if (!process) return {{"error", "OpenProcess failed: " + std::to_string(GetLastError())}};
  void* remote =
      VirtualAllocEx(process, nullptr, sizeof suggested, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  std::string error;
  DWORD_PTR result = 0;
  if (!remote)
    error = "VirtualAllocEx failed: " + std::to_string(GetLastError());
  else if (!WriteProcessMemory(process, remote, &suggested, sizeof suggested, nullptr))
    error = "WriteProcessMemory failed: " + std::to_string(GetLastError());
  else if (!SendMessageTimeoutW(hwnd, WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                                reinterpret_cast<LPARAM>(remote), SMTO_NORMAL, 5000, &result))
    error = "WM_DPICHANGED not answered: " + std::to_string(GetLastError());
  if (remote) VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  CloseHandle(process);
  if (!error.empty()) return {{"error", error}};
  return geometry(hwnd);
}

// Whether the window's process ends within `ms` of being asked to close,
// as Windows sees it (its process object signalled), and how long it took.
Json close(int ms) {
  HWND hwnd = window();
  if (!hwnd) return {{"error", "no window"}};
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) return {{"error", "OpenProcess failed: " + std::to_string(GetLastError())}};
  const ULONGLONG start = GetTickCount64();
  const bool posted = PostMessageW(hwnd, WM_CLOSE, 0, 0) != 0;
  const bool ended = posted && WaitForSingleObject(process, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
  const ULONGLONG took = GetTickCount64() - start;
  CloseHandle(process);
  return {{"closed", posted}, {"ended", ended}, {"ms", took}};
}

bool number(const wchar_t* arg, int& value) {
  wchar_t* end = nullptr;
  const long n = std::wcstol(arg, &end, 10);
  if (!*arg || *end || n < INT32_MIN || n > INT32_MAX) return false;
  value = static_cast<int>(n);
  return true;
}

}  // namespace

int main() {
  // Sizes are those of the screen, whatever scaling Windows would apply to
  // a program that does not declare itself aware of DPI.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);

  // All arguments are checked before any command runs.
  struct Command {
    std::wstring name;
    std::vector<int> numbers;
  };
  std::vector<Command> commands;
  bool malformed = argc < 2;
  for (int i = 1; i < argc && !malformed; i++) {
    Command c{argv[i], {}};
    const size_t count = c.name == L"find" || c.name == L"gone" || c.name == L"close" ? 1
                         : c.name == L"size"                    ? 2
                         : c.name == L"dpi"                     ? 5
                                                                : 0;
    if (count == 0 && c.name != L"activate") {
      malformed = true;
    }
    for (size_t k = 0; k < count && !malformed; k++) {
      int n = 0;
      if (++i >= argc || !number(argv[i], n)) malformed = true;
      c.numbers.push_back(n);
    }
    commands.push_back(c);
  }
  LocalFree(argv);
  if (malformed) {
    std::cerr << "usage: vellora_window_probe (find MS | gone MS | size W H | dpi DPI L T R B | "
                 "activate | close MS)..."
              << std::endl;
    return 2;
  }

  for (const Command& c : commands) {
    const std::vector<int>& n = c.numbers;
    if (c.name == L"find") {
      print(find(n[0]));
    } else if (c.name == L"gone") {
      print({{"gone", waitFor(n[0], [] { return window() == nullptr; })}});
    } else if (c.name == L"size") {
      print(size(n[0], n[1]));
    } else if (c.name == L"dpi") {
      print(dpiChanged(n[0], RECT{n[1], n[2], n[3], n[4]}));
    } else if (c.name == L"activate") {
      HWND hwnd = window();
      DWORD_PTR result = 0;
      print({{"activated", hwnd && SendMessageTimeoutW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0,
                                                       SMTO_ABORTIFHUNG, 5000, &result) != 0}});
    } else {
      print(close(n[0]));
    }
  }
  return 0;
}
