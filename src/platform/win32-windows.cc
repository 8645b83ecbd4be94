// The edge of the Windows API that every Windows file of the platform layer
// stands on (win32-windows.h).
#include "platform/win32-windows.h"

#include <cerrno>
#include <cstdint>

#include "util/error.h"

namespace vellora::win {

namespace {

// The <cerrno> number that says what a Windows error says, or 0 when none
// does. Only the numbers the C runtime has words for: the newer ones
// (ENOTSUP, EADDRINUSE...) read "unknown error" there.
int closestErrno(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    // "The directory name is invalid": a file stands where a folder was
    // needed.
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_BUSY:
    case ERROR_PATH_BUSY:
      return EBUSY;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return ENOSYS;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_NOT_READY:
      return EIO;
    default:
      return 0;
  }
}

// GetFullPathNameW of `w`: absolute, `.` and `..` resolved.
int fullPath(const std::wstring& w, std::wstring* out) {
  DWORD size = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  for (;;) {
    if (size == 0) return errnoOf(GetLastError());
    out->assign(size, L'\0');
    DWORD n = GetFullPathNameW(w.c_str(), size, out->data(), nullptr);
    if (n < size) {
      out->resize(n);
      return n == 0 ? errnoOf(GetLastError()) : 0;
    }
    size = n;  // the current folder changed in between: try again
  }
}

}  // namespace

bool toWide(std::string_view text, std::wstring* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const size_t n = utf8Decode(text, i, &cp, true);
    if (n == 0) {
      out->clear();
      return false;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<wchar_t>(cp));  // a lone surrogate too
    }
    i += n;
  }
  return true;
}

std::string toUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    uint32_t c = static_cast<uint16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const uint32_t low = static_cast<uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i++;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int longPath(const std::string& path, std::wstring* out) {
  out->clear();
  if (path.find('\0') != std::string::npos) return EINVAL;
  if (path.empty()) return ENOENT;
  std::wstring w;
  if (!toWide(path, &w)) return EINVAL;
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) {
    *out = std::move(w);
    return 0;
  }
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  std::wstring full;
  if (int e = fullPath(w, &full)) return e;
  // Older Windows reads a reserved name in any folder (C:\out\con.pdf)
  // as the device itself: a file path must never reach a device, where what
  // is written would vanish without an error.
  if (full.starts_with(L"\\\\.\\")) return EINVAL;
  if (full.starts_with(L"\\\\?\\")) {
    *out = std::move(full);
  } else if (full.starts_with(L"\\\\")) {
    *out = L"\\\\?\\UNC\\" + full.substr(2);
  } else {
    *out = L"\\\\?\\" + full;
  }
  return 0;
}

std::wstring plainPath(const std::string& path) {
  std::wstring w;
  if (!toWide(path, &w) || w.find(L'\0') != std::wstring::npos) {
    // Not text the system could name a file by: shown as near as can be.
    int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    w.assign(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
      MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), w.data(), n);
    return w;
  }
  if (!w.starts_with(L"\\\\?\\"))
    for (wchar_t& c : w)
      if (c == L'/') c = L'\\';
  std::wstring full;
  if (fullPath(w, &full) != 0) full = w;
  if (full.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + full.substr(8);
  if (full.starts_with(L"\\\\?\\")) return full.substr(4);
  return full;
}

int errnoOf(DWORD error) {
  int e = closestErrno(error);
  return e ? e : EIO;
}

std::string messageOf(DWORD error) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(kFlags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0) {
    // No English messages on this system: its own language, then.
    if (text) LocalFree(text);
    text = nullptr;
    n = FormatMessageW(kFlags, nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  }
  std::string s = n ? toUtf8(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\t'))
    s.pop_back();
  if (s.empty()) return "system error " + std::to_string(error);
  if (s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z')))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string describe(DWORD error) {
  int e = closestErrno(error);
  return e ? systemMessage(e) : messageOf(error);
}

}  // namespace vellora::win
