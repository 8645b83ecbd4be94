#include "util/convctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace vellora {
namespace {

using namespace std::chrono_literals;

TEST(ConvContextTest, EndsAtItsDeadlineOrWhenCancelled) {
  ConvContext live(ConvContext::Clock::now() + 1h);
  EXPECT_FALSE(live.check());
  live.cancel();
  Error err = live.check();
  EXPECT_EQ(err.kind(), ErrorKind::kCancelled);
  EXPECT_EQ(err.message(), "the conversion was cancelled because the request ended");

  ConvContext late(ConvContext::Clock::now() - 1ms);
  err = late.check().wrap("merge failed: ");
  EXPECT_EQ(err.kind(), ErrorKind::kDeadline);
  EXPECT_EQ(err.message(), "merge failed: the conversion took too long and was stopped");

  EXPECT_FALSE(ConvContext::unbounded().check());
}

TEST(ConvContextTest, EndingAfterChecksAnswersExactlyThatMany) {
  for (int64_t n : {0, 1, 5}) {
    ConvContext ctx = ConvContext::endingAfterChecks(n);
    for (int64_t i = 0; i < n; i++) EXPECT_FALSE(ctx.check()) << n << " " << i;
    EXPECT_EQ(ctx.check().kind(), ErrorKind::kDeadline) << n;
    EXPECT_EQ(ctx.check().kind(), ErrorKind::kDeadline) << n;  // and stays ended
    EXPECT_EQ(ctx.checks(), n + 2);
  }
}

TEST(ConvContextTest, AsksAboutTheClientAtMostEveryQuarterSecond) {
  // Gone from the start: the first check asks, and ends the context.
  int asked = 0;
  ConvContext gone(ConvContext::Clock::now() + 1h, [&] { return ++asked > 0; });
  EXPECT_EQ(gone.check().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(asked, 1);

  // Goes after the first check: however many checks run in between, the
  // client is asked once more, the first time 250 ms have passed.
  std::atomic<bool> left{false};
  asked = 0;
  ConvContext watched(ConvContext::Clock::now() + 1h, [&] {
    asked++;
    return left.load();
  });
  EXPECT_FALSE(watched.check());
  left = true;
  Error err;
  const auto give_up = ConvContext::Clock::now() + 10s;
  while (!(err = watched.check()) && ConvContext::Clock::now() < give_up) {
  }
  EXPECT_EQ(err.kind(), ErrorKind::kCancelled);
  EXPECT_EQ(asked, 2);
  EXPECT_GT(watched.checks(), 2);
}

}  // namespace
}  // namespace vellora
