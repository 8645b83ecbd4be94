// What the Windows test tools (the stand-ins, the fake WebView2 loader and
// the window probe) share: text between UTF-16 and UTF-8, the wall clock as
// their logs write it, and a log line appended whole.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vellora::test {

inline std::string utf8(std::wstring_view w) {
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

inline std::wstring wide(std::string_view s) {
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The wall clock in milliseconds since 1970, as the tests read it on Linux.
inline int64_t wallClockMs() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // 100-nanosecond ticks since 1601.
  const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return static_cast<int64_t>((ticks - 116444736000000000ULL) / 10000);
}

// Appends `line` in one write to a file opened and closed for it, so that
// programs writing at once never mix their lines, and one killed at any
// moment leaves only whole lines behind.
inline void appendLine(const std::wstring& path, const std::string& line) {
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
}

}  // namespace vellora::test
