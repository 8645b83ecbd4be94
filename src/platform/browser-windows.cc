// The printing browser on Windows: Edge, then Chrome, where their installers
// register them (the App Paths keys), then where they install themselves.
#include <windows.h>

#include <algorithm>

#include "platform/browser.h"
#include "platform/system.h"
#include "platform/win32-windows.h"

namespace vellora {

namespace {

constexpr const wchar_t* kExecutables[] = {L"msedge.exe", L"chrome.exe"};
constexpr const char* kInstalled[] = {"Microsoft\\Edge\\Application\\msedge.exe",
                                      "Google\\Chrome\\Application\\chrome.exe"};
constexpr const char* kProgramFolders[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};

// True when asking the file system about `path` works and it is no folder.
bool fileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The default value of the App Paths key of `exe` in `hive`, taken
// literally (an expandable string is not expanded); "" when there is none.
std::wstring registeredPath(HKEY hive, const wchar_t* exe) {
  const std::wstring key =
      std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  HKEY k;
  if (RegOpenKeyExW(hive, key.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return L"";
  std::wstring value;
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(k, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes >= sizeof(wchar_t)) {
    value.resize(bytes / sizeof(wchar_t));
    if (RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &bytes) != ERROR_SUCCESS) {
      value.clear();
    }
    value.resize(std::min<size_t>(value.size(), bytes / sizeof(wchar_t)));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
  }
  RegCloseKey(k);
  return value;
}

}  // namespace

std::string installedBrowser() {
  for (const wchar_t* exe : kExecutables) {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      const std::wstring path = registeredPath(hive, exe);
      if (!path.empty() && fileExists(path)) return win::toUtf8(path);
    }
  }
  for (const char* variable : kProgramFolders) {
    std::string folder = environmentValue(variable);
    if (folder.empty()) continue;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    for (const char* installed : kInstalled) {
      const std::string path = folder + "\\" + installed;
      std::wstring wide;
      if (win::toWide(path, &wide) && fileExists(wide)) return path;
    }
  }
  return "";
}

// Edge and Chrome run their sandbox for an administrator too.
bool browserSandboxUsable() { return true; }

}  // namespace vellora
