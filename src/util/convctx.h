// The conversion context: a deadline for one request's work, which also ends
// when the client goes away or the handler releases it.
//
// Long operations call check() between inputs, pages and objects; it is cheap
// enough for inner loops (a clock read, and at most every 250 ms a poll of the
// client's connection).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "util/error.h"

namespace vellora {

class ConvContext {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that ends at `deadline`, or earlier when `clientGone` answers
  // true (it may be empty) or cancel() is called.
  explicit ConvContext(Clock::time_point deadline,
                       std::function<bool()> clientGone = {});

  // A context without deadline, for callers that must never be stopped.
  static ConvContext unbounded();

  // A context that answers `n` checks and ends at the next one with the
  // deadline error: a deadline that falls at a chosen point of the work,
  // whatever the speed of the machine. For tests.
  static ConvContext endingAfterChecks(int64_t n);

  // How many checks this context has answered so far.
  int64_t checks() const { return checks_.load(std::memory_order_relaxed); }

  // No error while the context is live; else the deadline error (kind
  // kDeadline) or the cancellation error (kind kCancelled).
  Error check() const;

  // Ends the context: later checks fail with the cancellation error.
  void cancel() { cancelled_ = true; }

  Clock::time_point deadline() const { return deadline_; }

 private:
  struct CheckLimit {
    int64_t n;
  };
  explicit ConvContext(CheckLimit limit);

  Clock::time_point deadline_;
  std::function<bool()> clientGone_;
  int64_t checkLimit_ = -1;  // -1: no limit
  mutable std::atomic<bool> cancelled_{false};
  mutable std::atomic<int64_t> nextPoll_{0};
  mutable std::atomic<int64_t> checks_{0};
};

// The sentence of the deadline error, so tests and callers can compare.
inline constexpr const char* kDeadlineMessage =
    "the conversion took too long and was stopped";
inline constexpr const char* kCancelledMessage =
    "the conversion was cancelled because the request ended";

}  // namespace vellora
