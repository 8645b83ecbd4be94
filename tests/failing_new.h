// Allocation failure on demand, for the one thread that asks for it. It
// replaces the global operator new, so a test binary includes it in exactly
// one file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

// With tFailAfter at n, the allocation after the next n throws
// std::bad_alloc, once (-1 never fails); every allocation of tFailFrom bytes
// or more throws.
thread_local long tFailAfter = -1;
thread_local size_t tFailFrom = SIZE_MAX;

// The replacements below pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (tFailAfter == 0 || n >= tFailFrom) {
    tFailAfter = -1;
    throw std::bad_alloc();
  }
  if (tFailAfter > 0) tFailAfter--;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
