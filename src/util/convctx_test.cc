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

TEST(ConvContextTest, RequestContextNoticesAClientThatHangsUp) {
  setAccessToken("tok");
  setDefaultOut("/tmp");
  std::atomic<bool> started{false};
  std::atomic<int> kind{-1};
  test::InProcessServer server({{"/api/slow", [&](Request& req, httplib::Response& res) {
                                   auto ctx = convCtx(req);
                                   started = true;
                                   // Work until the context ends; a test
                                   // timeout stops a context that never does.
                                   Error err;
                                   auto until = std::chrono::steady_clock::now() + 20s;
                                   while (!(err = ctx->check()) &&
                                          std::chrono::steady_clock::now() < until)
                                     std::this_thread::sleep_for(10ms);
                                   kind = err ? static_cast<int>(err.kind()) : -2;
                                   jsonErr(res, err);
                                 }}});
  std::thread client([&] {
    httplib::Client c("127.0.0.1", server.port());
    c.set_default_headers({{"X-Token", "tok"}});
    c.set_read_timeout(1, 0);  // gives up, and closes, after a second
    c.Get("/api/slow");
  });
  client.join();
  EXPECT_TRUE(started);
  for (int i = 0; i < 100 && kind == -1; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(kind, static_cast<int>(ErrorKind::kCancelled));
}

}  // namespace
}  // namespace vellora
