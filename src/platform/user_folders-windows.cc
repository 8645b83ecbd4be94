// The user's folders on Windows: the known folders of the shell, the
// environment's LOCALAPPDATA and USERPROFILE first where the system's own
// programs read them too, and the temporary folder the system names.
// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include "platform/system.h"
#include "platform/user_folders.h"
#include "platform/win32-windows.h"

namespace vellora {

namespace {

// The path of a known folder, "" when the system has none. Not checked for
// being there: the caller makes what it needs.
std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path)
    out = win::toUtf8(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string documentsDir() { return knownFolder(FOLDERID_Documents); }

std::string homeDir() {
  std::string home = environmentValue("USERPROFILE");
  return home.empty() ? knownFolder(FOLDERID_Profile) : home;
}

std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring dir(buf, n);
  // "C:\Temp\" without its last backslash; a drive's root keeps it ("C:"
  // alone names the current folder of drive C).
  if (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();
  return win::toUtf8(dir);
}

std::string appDataDir() {
  std::string data = environmentValue("LOCALAPPDATA");
  return data.empty() ? knownFolder(FOLDERID_LocalAppData) : data;
}

}  // namespace vellora
