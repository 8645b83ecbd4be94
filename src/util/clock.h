// The clock that timed state (the job table's expiry) reads and waits on.
// The product runs on the system's monotonic clock; tests hand in a clock
// they move by hand, so that expiry is tested without waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vellora {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Waits on `cv`, whose mutex `lock` holds, until `until` has passed on
  // this clock or `cv` is notified. It may also return early, as a condition
  // variable may: callers look at the time again.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         time_point until) const = 0;
};

// The system's monotonic clock. Holds no state: shared by everyone.
const Clock& steadyClock();

}  // namespace vellora
