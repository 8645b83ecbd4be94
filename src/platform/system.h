// The process and the system around it: the time, random bytes, the
// environment, and the entry thread's last wait. One implementation file per system; the build
// picks it.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace vellora {

// Fills `out` with `n` bytes from the system's cryptographic random source.
Error randomBytes(unsigned char* out, size_t n);

// The value of the environment variable `name`, or "" when it is not set.
std::string environmentValue(const std::string& name);

// The present local time as "YYYY/MM/DD HH:MM:SS".
std::string localTimeStamp();

// Blocks the calling thread for ever.
[[noreturn]] void blockForever();

}  // namespace vellora
