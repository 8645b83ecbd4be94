// What the test binary's operator new (failing_new.h) counts of the calling
// thread: the bytes that the thread's allocations hold, and the most they
// held since a test set that back to the present count. A block freed on
// another thread than the one that allocated it counts against that one.
#pragma once

#include <cstdint>

extern thread_local int64_t tHeldBytes;
extern thread_local int64_t tMostHeldBytes;
