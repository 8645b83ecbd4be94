/*
 * The context's single check looks at cancellation, then at the deadline or the check count. Then,
 * at most once per interval, it asks whether the client is gone.
 */
#include "util/convctx.h"

namespace vellora {

namespace {
constexpr int64_t kPollEveryNs = 250'000'000;
}

ConvContext::ConvContext(Clock::time_point deadline,
                         std::function<bool()> clientGone)
    : deadline_(deadline), clientGone_(std::move(clientGone)) {}

ConvContext ConvContext::unbounded() {
  // The largest time point is never reached, so such a context ends only by cancellation.
  return ConvContext(Clock::time_point::max());
}

ConvContext::ConvContext(CheckLimit limit)
    : deadline_(Clock::time_point::max()), checkLimit_(limit.n) {}

ConvContext ConvContext::endingAfterChecks(int64_t n) { return ConvContext(CheckLimit{n}); }

Error ConvContext::check() const {
  // `seen` is the count before this call, so with a limit of 2 the first two checks pass and the
  // third fails. Failing checks are counted too.
  const int64_t seen = checks_.fetch_add(1, std::memory_order_relaxed);
  if (cancelled_) return Error(kCancelledMessage, ErrorKind::kCancelled);
  auto now = Clock::now();
  if (now >= deadline_ || (checkLimit_ >= 0 && seen >= checkLimit_))
    return Error(kDeadlineMessage, ErrorKind::kDeadline);
  if (clientGone_) {
    int64_t ns = now.time_since_epoch().count();
    int64_t due = nextPoll_.load(std::memory_order_relaxed);
    if (ns >= due) {
      // The next poll time moves forward before the client is asked. nextPoll_ starts at zero, so
      // the first check always asks. A gone client sets cancelled_, so later checks fail without
      // asking again.
      nextPoll_.store(ns + kPollEveryNs, std::memory_order_relaxed);
      if (clientGone_()) {
        cancelled_ = true;
        return Error(kCancelledMessage, ErrorKind::kCancelled);
      }
    }
  }
  return Error();
}

}  // namespace vellora
