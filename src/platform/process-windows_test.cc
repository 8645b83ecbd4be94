// Starting programs on Windows: the argument vector a program gets back
// from its command line, what a started program has of Vellora (and what it
// must not), and what the search of the program search path makes of
// PATHEXT, quotes and drives. The programs are this test program itself,
// started with a flag that gives it a child's part. What every system does
// alike is in platform_contract_test.cc.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/win32-windows.h"
#include "test_util.h"
#include "util/error.h"

namespace vellora {
namespace {

using test::TempDir;

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

void writeOut(const std::string& bytes) {
  DWORD wrote = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote,
            nullptr);
}

// The child's parts, chosen by the word after --process-child:
//   echo ARGS...     writes every element of its argument vector, as
//                    CommandLineToArgvW reads it, each followed by a NUL
//   facts FILE H     writes to FILE what it has: whether the handle number H
//                    of its parent is open in it, whether its standard input
//                    is empty, whether it was started hidden, whether it is
//                    in a job
int childPart(int argc, LPWSTR* argv) {
  const std::wstring part = argv[2];
  if (part == L"echo") {
    std::string out;
    for (int i = 0; i < argc; i++) out += win::toUtf8(argv[i]) + '\0';
    writeOut(out);
    return 0;
  }
  if (part == L"facts" && argc == 5) {
    DWORD flags = 0;
    const auto handle =
        reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::wcstoll(argv[4], nullptr, 10)));
    char buf[16];
    DWORD got = 1;
    const bool inputEmpty =
        ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got == 0;
    STARTUPINFOW si{};
    GetStartupInfoW(&si);
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    // A handle of that number may be open for another reason: it counts when
    // it is the parent's marker file.
    wchar_t name[MAX_PATH] = L"";
    const DWORD n = GetHandleInformation(handle, &flags)
                        ? GetFinalPathNameByHandleW(handle, name, MAX_PATH, 0)
                        : 0;
    const std::wstring named(name, n < MAX_PATH ? n : 0);
    const bool inherited = named.size() >= 7 && named.substr(named.size() - 7) == L"\\marker";
    std::string facts =
        std::string("inherited=") + (inherited ? "1" : "0") +
        " input-empty=" + (inputEmpty ? "1" : "0") + " hidden=" +
        ((si.dwFlags & STARTF_USESHOWWINDOW) && si.wShowWindow == SW_HIDE ? "1" : "0") +
        " console-window=" + (GetConsoleWindow() ? "1" : "0") + " job=" + (inJob ? "1" : "0");
    const std::string file = win::toUtf8(argv[3]);
    return writeFileFrom(file, [&](const Sink& sink) { return sink(facts.data(), facts.size()); })
               ? 1
               : 0;
  }
  return 2;
}

const bool kChildDone = [] {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv && argc >= 3 && std::wcscmp(argv[1], L"--process-child") == 0)
    ExitProcess(static_cast<UINT>(childPart(argc, argv)));
  LocalFree(argv);
  return false;
}();

std::string selfPath() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return win::toUtf8(std::wstring(buf, n));
}

void write(const std::string& path, const std::string& bytes) {
  ASSERT_FALSE(writeFileFrom(path, [&](const Sink& sink) {
    return sink(bytes.data(), bytes.size());
  })) << path;
}

std::string read(const std::string& path) {
  std::string out;
  readFileInto(path, [&](const char* d, size_t n) {
    out.append(d, n);
    return Error();
  });
  return out;
}

ProgramRun run(const std::vector<std::string>& argv, steady_clock::duration limit = seconds(30),
               const std::function<bool()>& stop = {}) {
  ProgramRun r;
  Error err = runProgram(argv, steady_clock::now() + limit, stop, 1 << 20, &r);
  EXPECT_FALSE(err) << err.message();
  return r;
}

TEST(WindowsArgvTest, AProgramGetsBackExactlyTheArgumentsItWasGiven) {
  TempDir dir;
  // The program's own name may hold blanks and letters of any script.
  const std::string copy = dir / "echo me \xC3\xA9\xE4\xB8\xAD.exe";
  std::wstring from, to;
  ASSERT_EQ(win::longPath(selfPath(), &from), 0);
  ASSERT_EQ(win::longPath(copy, &to), 0);
  ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), TRUE));
  const std::vector<std::string> args = {
      "",
      "plain",
      "two words",
      "tab\there",
      "line\nfeed",
      "quote\"inside",
      "\"quoted\"",
      "\"",
      "\"\"",
      "back\\slash",
      "trailing\\",
      "trailing two\\\\",
      "C:\\Program Files\\Vellora\\",
      "\\\"",
      "a\\\\\"b",
      "\\\\\\\"c d\\",
      "  ",
      "%PATH% ^& | < > (x) !y!",
      "r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x93\x84",
      "--user-data-dir=C:\\Users\\me\\App Data\\x",
  };
  for (const std::string& program : {selfPath(), copy}) {
    std::vector<std::string> argv = {program, "--process-child", "echo"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun r = run(argv);
    EXPECT_EQ(r.failure, "");
    std::string expected;
    for (const auto& a : argv) expected += a + '\0';
    EXPECT_EQ(r.output, expected) << program;
  }
}

TEST(WindowsStartTest, AProgramGetsNothingOfOursButWhatWasAskedFor) {
  using Starter = std::function<Error(const std::vector<std::string>&)>;
  struct {
    const char* name;
    Starter start;
    const char* job;  // whether it runs in a job of its own
  } cases[] = {
      {"started and left running", [](const auto& argv) { return startProgram(argv); }, "job=0"},
      {"run and waited for",
       [](const auto& argv) {
         ProgramRun r;
         return runProgram(argv, steady_clock::now() + seconds(30), {}, 4096, &r);
       },
       "job=1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A handle of ours that any program started with inheritance on would
    // get, unless the starter hands on only what it means to.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    std::wstring marker;
    ASSERT_EQ(win::longPath(dir / "marker", &marker), 0);
    HANDLE open = CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                              CREATE_NEW, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    const std::string number = std::to_string(reinterpret_cast<intptr_t>(open));
    ASSERT_FALSE(c.start({selfPath(), "--process-child", "facts", dir / "facts", number}))
        << c.name;
    for (int i = 0; i < 200 && read(dir / "facts").empty(); i++)
      std::this_thread::sleep_for(milliseconds(50));
    CloseHandle(open);
    EXPECT_EQ(read(dir / "facts"), std::string("inherited=0 input-empty=1 hidden=1 "
                                               "console-window=0 ") +
                                       c.job)
        << c.name;
  }
}

TEST(WindowsFindProgramTest, TheFirstProgramFileOfAnAbsoluteFolderOfTheSearchPath) {
  TempDir a, b, here;
  // In a: a folder named tool.exe, a batch file named tool.cmd, other.exe.
  ASSERT_EQ(makeFolder(a / "tool.exe", false), 0);
  write(a / "tool.cmd", "@echo off\r\n");
  write(a / "other.exe", "MZ");
  // In b: tool.com and tool.exe, and other.exe. In the current folder: tool.exe.
  write(b / "tool.com", "MZ");
  write(b / "tool.exe", "MZ");
  write(b / "other.exe", "MZ");
  write(here / "tool.exe", "MZ");
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  std::wstring hereW;
  win::toWide(here.path(), &hereW);
  SetCurrentDirectoryW(hereW.c_str());
  const std::string ab = a.path() + ";" + b.path();
  struct {
    std::string path;
    std::string pathext;
    std::string name;
    std::string found;
  } cases[] = {
      {ab, ".COM;.EXE;.BAT;.CMD", "tool", b / "tool.com"},
      {ab, ".EXE;.COM", "tool", b / "tool.exe"},
      {ab, "", "tool", b / "tool.com"},
      {ab, ".EXE", "TOOL.EXE", b / "TOOL.EXE"},
      {"\"" + b.path() + "\";" + a.path(), ".EXE", "other", b / "other.exe"},
      // A batch file is never a program here, even named in full.
      {ab, ".CMD", "tool", ""},
      {ab, ".EXE", "tool.cmd", ""},
      // Folders relative to a drive's current folder do not count.
      {";;" + here.path().substr(0, 2) + "tool;", ".EXE", "tool", ""},
      // A name, not a path.
      {ab, ".EXE", "C:tool", ""},
  };
  for (const auto& c : cases) {
    test::EnvironmentOverride path("PATH", c.path);
    test::EnvironmentOverride ext("PATHEXT", c.pathext);
    EXPECT_EQ(findProgram(c.name), c.found) << c.path << " " << c.pathext << " " << c.name;
  }
  SetCurrentDirectoryW(before);
}

}  // namespace
}  // namespace vellora
