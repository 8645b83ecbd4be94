#include "util/error.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(ErrorTest, WrapKeepsKindAndLimit) {
  Error e = Error::bodyLimit(1024).wrap("couldn't store a.png: ");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.kind(), ErrorKind::kBodyLimit);
  EXPECT_EQ(e.limit(), 1024);
  EXPECT_EQ(e.message().rfind("couldn't store a.png: ", 0), 0u);
  EXPECT_FALSE(Error());
  EXPECT_FALSE(Error().wrap("x: "));
}

TEST(ErrorTest, QuoteEscapesLikeGo) {
  struct {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "\"report.pdf\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"new\nline", "\"new\\nline\""},
      {"\x01", "\"\\x01\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable UTF-8 stays
      {"bad\xFF", "\"bad\\xff\""},          // invalid UTF-8 is escaped
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(ErrorTest, QuoteShortCutsAtACharacterAndSaysSo) {
  const std::string e = "\xC3\xA9";  // é, two bytes, one character
  struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"1-3,5", 100, "\"1-3,5\""},
      {std::string(100, '7'), 100, "\"" + std::string(100, '7') + "\""},
      {std::string(101, '7'), 100, "\"" + std::string(100, '7') + "…\""},
      {"ab" + e + e + "cd", 3, "\"ab" + e + "…\""},  // never half a character
      {"a\xFF\xFFz", 2, "\"a\\xff…\""},              // a stray byte counts as one
      {"x\"y", 2, "\"x\\\"…\""},                     // escaped as quote() does
      {"", 5, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteShort(c.in, c.max), c.want) << c.in;
  // A megabyte sent is echoed in about a hundred characters.
  EXPECT_LE(quoteShort(std::string(1 << 20, '1')).size(), 110u);
}

TEST(ErrorTest, HexDigitsAreLowercaseHighHalfFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(hexDigits(bytes, sizeof bytes), "000fa5ff10");
  EXPECT_EQ(hexDigits(bytes, 0), "");
}

TEST(ErrorTest, FormatGrowsPastSmallBuffer) {
  std::string big(1000, 'x');
  EXPECT_EQ(format("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
}  // namespace vellora
