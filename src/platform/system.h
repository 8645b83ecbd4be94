// The process and the system around it: the time, random bytes, the
// environment, the entry thread's last wait, and freed memory. One
// implementation file per system; the build picks it.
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

// Gives the memory that the process has freed back to the system. The C
// library keeps what a large request freed for later allocations, in an
// arena for each thread that served one; a server that sits idle between
// requests should not hold on to a request's peak.
void returnFreeMemory();

}  // namespace vellora
