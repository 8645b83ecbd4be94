// Allocation failure on demand, for the one thread that asks for it, and a
// count of the bytes it holds. It replaces the global operator new, so a
// test binary includes it in exactly one file; the others declare what they
// use of it (see allocation_count.h).
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "allocation_count.h"

// With tFailAfter at n, the allocation after the next n throws
// std::bad_alloc, once (-1 never fails); every allocation of tFailFrom bytes
// or more throws.
thread_local long tFailAfter = -1;
thread_local size_t tFailFrom = SIZE_MAX;
thread_local int64_t tHeldBytes = 0;
thread_local int64_t tMostHeldBytes = 0;

int64_t allocationSize(void* p) {
#ifdef _WIN32
  return static_cast<int64_t>(_msize(p));
#else
  return static_cast<int64_t>(malloc_usable_size(p));
#endif
}

// The replacements below pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (tFailAfter == 0 || n >= tFailFrom) {
    tFailAfter = -1;
    throw std::bad_alloc();
  }
  if (tFailAfter > 0) tFailAfter--;
  if (void* p = std::malloc(n ? n : 1)) {
    tHeldBytes += allocationSize(p);
    tMostHeldBytes = std::max(tMostHeldBytes, tHeldBytes);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) tHeldBytes -= allocationSize(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
