#include "util/convctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "in_process_server.h"
#include "output/folders.h"
#include "output/names.h"
#include "output/publisher.h"
#include "platform/durable_file.h"
#include "server/intake.h"

namespace vellora {
namespace {

using namespace std::chrono_literals;

TEST(ConvContextTest, EndsAtDeadlineOnCancelAndWhenTheClientIsGone) {
  ConvContext live(ConvContext::Clock::now() + 1h);
  EXPECT_FALSE(live.check());
  live.cancel();
  EXPECT_EQ(live.check().kind(), ErrorKind::kCancelled);

  ConvContext late(ConvContext::Clock::now() - 1ms);
  Error err = late.check().wrap("merge failed: ");
  EXPECT_EQ(err.kind(), ErrorKind::kDeadline);
  EXPECT_EQ(err.message(), std::string("merge failed: ") + kDeadlineMessage);

  bool gone = false;
  ConvContext watched(ConvContext::Clock::now() + 1h, [&] { return gone; });
  EXPECT_FALSE(watched.check());
  gone = true;
  std::this_thread::sleep_for(300ms);  // the client is asked at most every 250 ms
  EXPECT_EQ(watched.check().kind(), ErrorKind::kCancelled);
}

}  // namespace
}  // namespace vellora
