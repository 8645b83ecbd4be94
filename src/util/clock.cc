/*
 * The production clock reads the system's steady clock and waits on the condition variable
 * directly. One stateless instance, built once on first use, serves every caller.
 */
#include "util/clock.h"

namespace vellora {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point until) const override {
    cv.wait_until(lock, until);
  }
};

}  // namespace

const Clock& steadyClock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace vellora
