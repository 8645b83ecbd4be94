// A clock that moves only when a test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "util/clock.h"

namespace vellora::test {

class ManualClock final : public Clock {
 public:
  time_point now() const override {
    return time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }

  // A waiter cannot be woken by advance(), which knows nothing of its mutex:
  // it looks at the time again every millisecond of real time instead.
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    if (now() < until) cv.wait_for(lock, std::chrono::milliseconds(1));
  }

  void advance(std::chrono::steady_clock::duration d) { ticks_ += d.count(); }

 private:
  // Starts well away from zero, as a real clock does.
  std::atomic<std::chrono::steady_clock::rep> ticks_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(1000))
          .count()};
};

}  // namespace vellora::test
