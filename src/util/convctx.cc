#include "util/convctx.h"

namespace vellora {

namespace {
constexpr int64_t kPollEveryNs = 250'000'000;
}

ConvContext::ConvContext(Clock::time_point deadline,
                         std::function<bool()> clientGone)
    : deadline_(deadline), clientGone_(std::move(clientGone)) {}

ConvContext ConvContext::unbounded() {
  return ConvContext(Clock::time_point::max());
}

Error ConvContext::check() const {
  if (cancelled_) return Error(kCancelledMessage, ErrorKind::kCancelled);
  auto now = Clock::now();
  if (now >= deadline_) return Error(kDeadlineMessage, ErrorKind::kDeadline);
  if (clientGone_) {
    int64_t ns = now.time_since_epoch().count();
    int64_t due = nextPoll_.load(std::memory_order_relaxed);
    if (ns >= due) {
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
