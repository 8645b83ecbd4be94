// The Windows side of the test helpers. Files go through Vellora's own
// platform layer, so the helpers see paths exactly as the code under test
// does. The independent readers the checks use (qpdf, poppler-utils,
// python3, fontconfig's tools) are the build machine's own programs: under
// Wine, a Windows program can start a Unix program, but cannot wait for it
// or read its pipes, so runCommand has a shell run it with its output and
// its exit status in files, and waits for the status file to appear.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "output/folders.h"
#include "platform/files.h"
#include "platform/streams.h"
#include "platform/system.h"
#include "platform/user_folders.h"
#include "platform/win32-windows.h"
#include "test_util.h"

namespace vellora::test {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string utf8(const std::wstring& s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

bool isWindowsAbsolute(const std::string& s) {
  return s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
         (s[2] == '\\' || s[2] == '/');
}

// The Unix path of a Windows path, as Wine maps its drives, also behind a
// format prefix such as ImageMagick's "PNG24:"; the text itself when it
// holds no absolute Windows path (an option, a page range).
std::string unixPath(const std::string& s) {
  if (!isWindowsAbsolute(s)) {
    const size_t colon = s.find(':');
    if (colon == std::string::npos || colon < 2 || !isWindowsAbsolute(s.substr(colon + 1)))
      return s;
    return s.substr(0, colon + 1) + unixPath(s.substr(colon + 1));
  }
  using Convert = char*(CDECL*)(const wchar_t*);
  static const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) throw std::runtime_error("the Unix programs can only be reached under Wine");
  char* u = convert(wide(s).c_str());
  if (!u) throw std::runtime_error("no Unix path for " + s);
  std::string out = u;
  HeapFree(GetProcessHeap(), 0, u);
  return out;
}

// One argument quoted for a Windows command line so that the usual
// splitting gives it back exactly.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      i++;
      slashes++;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out += arg[i];
  }
  return out + L"\"";
}

std::string readOr(const std::string& path) {
  try {
    return readFile(path);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

TempDir::TempDir() {
  std::string candidate;
  for (int attempt = 0; attempt < 100; attempt++) {
    candidate = systemTempDir() + "\\vellora-test-" + randomHex(6);
    if (makeFolder(candidate, true) == 0) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder in " + systemTempDir());
}

TempDir::~TempDir() { removeTree(path_); }

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = nullptr;
  if (openStream(path, "wb", &f)) throw std::runtime_error("cannot write " + path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path);
}

namespace {

// Seconds between the Windows epoch (1601) and 1970, in 100 ns units.
constexpr int64_t kEpochGap = 116444736000000000LL;

HANDLE openForTimes(const std::string& path, DWORD access) {
  HANDLE h = CreateFileW(wide(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path);
  return h;
}

}  // namespace

void setModifiedTime(const std::string& path, int64_t seconds) {
  HANDLE h = openForTimes(path, FILE_WRITE_ATTRIBUTES);
  const int64_t t = seconds * 10000000 + kEpochGap;
  FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  const bool ok = SetFileTime(h, nullptr, &ft, &ft);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot set the time of " + path);
}

int64_t modifiedTime(const std::string& path) {
  HANDLE h = openForTimes(path, FILE_READ_ATTRIBUTES);
  FILETIME ft;
  const bool ok = GetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot examine " + path);
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochGap) / 10000000;
}

std::string readFile(const std::string& path) {
  FILE* f = nullptr;
  if (openStream(path, "rb", &f)) throw std::runtime_error("cannot read " + path);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

bool exists(const std::string& path) {
  PathInfo info;
  return pathInfo(path, false, &info) == 0;
}

std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  if (listFolder(dir, &names) != 0) return out;
  for (const auto& name : names) {
    out.push_back(name);
    PathInfo info;
    if (pathInfo(dir + "\\" + name, false, &info) == 0 && info.isFolder)
      for (const auto& inner : listFiles(dir + "\\" + name)) out.push_back(name + "/" + inner);
  }
  std::sort(out.begin(), out.end());
  return out;
}

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  CommandResult r;
  TempDir box;
  const std::string status = unixPath(box / "status");
  // The program runs from the build machine's own search path, in a subshell
  // so that the shell outlives it to write its status; the extra variables
  // go through env, paths among their values mapped like the arguments.
  std::wstring cmd = L"Z:\\bin\\sh -c " +
        quoteArgument(L"(PATH=/usr/local/bin:/usr/bin:/bin exec /usr/bin/env \"$@\") >" +
                      wide(unixPath(box / "out")) + L" 2>" + wide(unixPath(box / "err")) +
                      L" </dev/null; echo $? >" + wide(status) + L".part; mv " + wide(status) +
                      L".part " + wide(status)) +
        L" sh";
  for (const auto& [k, v] : env) cmd += L" " + quoteArgument(wide(k + "=" + unixPath(v)));
  for (const auto& a : argv) cmd += L" " + quoteArgument(wide(unixPath(a)));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return r;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!exists(box / "status")) {
    if (std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.out = readOr(box / "out");
  r.err = readOr(box / "err");
  const int code = std::atoi(readOr(box / "status").c_str());
  // The shell reports a program that a signal ended as 128 + the signal.
  r.exitCode = code >= 128 ? -1 : code;
  return r;
}

std::vector<std::string> environWith(const std::map<std::string, std::string>& set,
                                     const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
    std::string s = utf8(e);
    std::string name = s.substr(0, s.find('=', 1));
    if (set.count(name) || std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    out.push_back(std::move(s));
  }
  if (block) FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

EnvironmentOverride::EnvironmentOverride(std::string name, const std::string& value)
    : name_(std::move(name)) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(wide(name_).c_str(), buf, 32768);
  had_ = n > 0 && n < 32768;
  if (had_) old_ = win::toUtf8(std::wstring(buf, n));
  SetEnvironmentVariableW(wide(name_).c_str(), wide(value).c_str());
}

EnvironmentOverride::~EnvironmentOverride() {
  SetEnvironmentVariableW(wide(name_).c_str(), had_ ? wide(old_).c_str() : nullptr);
}

void writeProgram(const std::string& path, const std::string& script) { writeFile(path, script); }

}  // namespace vellora::test
