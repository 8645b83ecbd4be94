// A stand-in for a program of the desktop that Vellora starts on Windows
// (Explorer, PowerShell, rundll32, a browser), for tests that must not
// depend on the real one. Copied under the real program's name into a
// folder of the test's own, say C:\t\explorer.exe, it
//
//  1. appends one JSON line to C:\t\explorer.log: its arguments ("args",
//     the program's own name left out), its full path ("program"), its
//     process id ("pid"), whether it was told to keep its window hidden
//     ("hidden"), and when it started ("ms", the wall clock in milliseconds
//     since 1970);
//  2. then answers as C:\t\explorer.answer.json tells it, when there is
//     one: {"stdout": text written to standard output, "sleepMs": time to
//     wait before ending, "grandchild": true to start a copy of itself
//     first (which sleeps as long), "pdf": a file copied to the path of the
//     argument "--print-to-pdf=...", "exit": its exit status}.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "windows_tool.h"

using vellora::test::appendLine;
using vellora::test::utf8;
using vellora::test::wide;

int main() {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  const std::wstring program(self, n);
  const std::wstring base = program.substr(0, program.size() - 4);  // without ".exe"

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; i++) args.push_back(utf8(argv[i]));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  const bool hidden = (si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE;
  nlohmann::json record = {{"args", args},
                           {"program", utf8(program)},
                           {"pid", GetCurrentProcessId()},
                           {"hidden", hidden},
                           {"ms", vellora::test::wallClockMs()}};

  nlohmann::json answer = nlohmann::json::object();
  {
    std::ifstream in(std::filesystem::path(base + L".answer.json"), std::ios::binary);
    if (in) answer = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // A grandchild is started with an argument of its own and answers nothing.
  const bool isGrandchild = argc > 1 && std::wstring(argv[1]) == L"--stand-in-grandchild";
  if (isGrandchild) answer = {{"sleepMs", answer.value("sleepMs", 0)}};
  appendLine(base + L".log", record.dump() + "\n");

  if (answer.value("grandchild", false)) {
    std::wstring cmd = L"\"" + program + L"\" --stand-in-grandchild";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &start, &pi)) {
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  if (answer.contains("pdf")) {
    const std::wstring flag = L"--print-to-pdf=";
    for (int i = 1; i < argc; i++) {
      std::wstring a = argv[i];
      if (a.rfind(flag, 0) == 0)
        CopyFileW(wide(answer["pdf"].get<std::string>()).c_str(), a.substr(flag.size()).c_str(),
                  FALSE);
    }
  }
  if (answer.contains("stdout")) {
    const std::string out = answer["stdout"].get<std::string>();
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
              nullptr);
  }
  if (int ms = answer.value("sleepMs", 0); ms > 0) Sleep(static_cast<DWORD>(ms));
  LocalFree(argv);
  return answer.value("exit", 0);
}
