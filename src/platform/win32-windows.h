// What every Windows file of the platform layer needs at the edge of the
// Windows API: UTF-8 text turned into the UTF-16 the wide calls take and
// back, paths in the long form those calls accept at any length, Windows
// error codes as <cerrno> numbers or in the system's words, and an owned
// HANDLE. Internal to the platform layer, Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vellora::win {

// The UTF-16 of UTF-8 `text`. A lone surrogate in its three-byte form (as
// toUtf8 writes it) becomes that surrogate again, so that every name the
// file system holds survives the trip. False, with `*out` cleared, for
// bytes that are no such text.
bool toWide(std::string_view text, std::wstring* out);

// UTF-8 of UTF-16 `text`; a surrogate without its partner is written in the
// three-byte form toWide reads back.
std::string toUtf8(std::wstring_view text);

// The form of `path` for the wide file calls: made absolute (against the
// current folder) with `/` read as `\` and `.` and `..` resolved, then given
// the `\\?\` prefix (`\\?\UNC\` for a network path) that lifts the
// 260-character limit. A path already in that form, or naming a device
// (`\\.\`), is taken as it is. 0, else EINVAL for a NUL or bytes that are
// not UTF-8, ENOENT for an empty path, or the error of the system.
int longPath(const std::string& path, std::wstring* out);

// `path` made absolute as the system shows it to people and to other
// programs: backslashes, no `\\?\` prefix. `path` itself when it cannot be.
std::wstring plainPath(const std::string& path);

// The <cerrno> number for a Windows error code; EIO for one that has no
// closer match.
int errnoOf(DWORD error);

// The system's words for a Windows (or Winsock) error code, in English when
// the system has them: lower-case first letter, no final full stop, like
// the C library's messages on other systems.
std::string messageOf(DWORD error);

// The words for a failure to show a user: the C library's message for its
// <cerrno> number when it has one, else the system's own.
std::string describe(DWORD error);

// An owned HANDLE, closed when the object goes. Both null and
// INVALID_HANDLE_VALUE mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vellora::win
