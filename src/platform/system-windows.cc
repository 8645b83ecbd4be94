// The process and the system around it on Windows: random bytes from the
// system's preferred generator, the environment in UTF-8, the local time,
// and the entry thread's last wait.
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cstdio>

#include "platform/system.h"
#include "platform/win32-windows.h"

namespace vellora {

namespace {

// Standard output and error carry the bytes written to them, as on other
// systems: no carriage return slipped in before each line feed (serve-only
// mode's address line is read by programs). A program of the GUI subsystem
// started without them has no descriptor to change.
const bool kBinaryStdio = [] {
  for (FILE* f : {stdout, stderr})
    if (_fileno(f) >= 0) _setmode(_fileno(f), _O_BINARY);
  return true;
}();

}  // namespace

Error randomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    const ULONG run = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    NTSTATUS rc = BCryptGenRandom(nullptr, out, run, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (rc < 0)
      return Error("reading the system's random source failed: " +
                   win::messageOf(static_cast<DWORD>(rc)));
    out += run;
    n -= run;
  }
  return Error();
}

std::string environmentValue(const std::string& name) {
  std::wstring w;
  if (name.empty() || !win::toWide(name, &w) || w.find(L'\0') != std::wstring::npos) return "";
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(w.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";  // not set, or set to nothing
    if (n < value.size()) {
      value.resize(n);
      return win::toUtf8(value);
    }
    value.assign(n, L'\0');  // n counts the closing NUL here
  }
}

std::string localTimeStamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char when[32];
  std::snprintf(when, sizeof when, "%04u/%02u/%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return when;
}

void blockForever() {
  for (;;) Sleep(INFINITE);
}

void returnFreeMemory() { _heapmin(); }

}  // namespace vellora
