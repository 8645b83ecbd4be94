// The process and the system around it on Linux: random bytes through
// getrandom, the local time, the environment, and the entry thread's last
// wait.
#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/system.h"

namespace vellora {

Error randomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error("reading the system's random source failed: " +
                   systemMessage(errno));
    }
    got += static_cast<size_t>(r);
  }
  return Error();
}

std::string environmentValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string localTimeStamp() {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  return when;
}

void blockForever() {
  for (;;) pause();
}

// glibc trims every arena, not only the calling thread's.
void returnFreeMemory() { malloc_trim(0); }

}  // namespace vellora
