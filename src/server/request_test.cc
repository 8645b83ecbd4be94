#include "server/request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vellora {
namespace {

// The declared length decides whether a body is read straight from the
// connection and whether it is refused before a byte is kept: only plain
// digits count, and a number too large for the count reads as the largest
// one, never as a small or negative length.
TEST(RequestTest, ContentLength) {
  struct {
    std::optional<std::string> value;  // nullopt: no header at all
    int64_t length;
  } cases[] = {
      {std::nullopt, -1},
      {"", -1},
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"+5", -1},
      {"-5", -1},
      {" 5", -1},
      {"5 ", -1},
      {"0x10", -1},
      {"1e3", -1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {"18446744073709551616", INT64_MAX},
      {"100000000000000000000000000000", INT64_MAX},
  };
  for (const auto& tc : cases) {
    httplib::Request head;
    if (tc.value) head.headers.emplace("Content-Length", *tc.value);
    Request req(head, nullptr);
    EXPECT_EQ(req.contentLength(), tc.length) << (tc.value ? "\"" + *tc.value + "\"" : "none");
  }
}

}  // namespace
}  // namespace vellora
