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

  // No error while the context is live; else the deadline error (kind
  // kDeadline) or the cancellation error (kind kCancelled).
  Error check() const;

  // Ends the context: later checks fail with the cancellation error.
  void cancel() { cancelled_ = true; }

  Clock::time_point deadline() const { return deadline_; }

 private:
  Clock::time_point deadline_;
  std::function<bool()> clientGone_;
  mutable std::atomic<bool> cancelled_{false};
  mutable std::atomic<int64_t> nextPoll_{0};
};

// The sentence of the deadline error, so tests and callers can compare.
inline constexpr const char* kDeadlineMessage =
    "the conversion took too long and was stopped";
inline constexpr const char* kCancelledMessage =
    "the conversion was cancelled because the request ended";

}  // namespace vellora
