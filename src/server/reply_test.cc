// The reply writers: JSON text, the result record, the error reply and
// byte counts for people.
#include "server/reply.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

// The table expects "2 KB" both for 1536 (1.5 KB) and for 2560 (2.5 KB), and "1024 KB" for one
// byte under a MiB.
TEST(HumanTest, Table) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1 KB"},
      {1536, "2 KB"},      {2560, "2 KB"},            {1048575, "1024 KB"},
      {1048576, "1.0 MB"}, {268435456, "256.0 MB"},   {1073741824, "1.0 GB"},
      {65536, "64 KB"},    {1610612736, "1.5 GB"},    {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

// Valid multibyte UTF-8 passes through unescaped, while the stray 0xFF becomes the UTF-8 bytes of
// U+FFFD.
TEST(JsonTest, EscapesAngleBracketsAndAmpersandInStrings) {
  struct {
    nlohmann::ordered_json value;
    const char* want;
  } cases[] = {
      {{{"error", "a<b>&c"}}, R"({"error":"a\u003cb\u003e\u0026c"})"},
      {{{"k<", "v"}}, R"({"k\u003c":"v"})"},
      {{{"q", "say \"hi\"\n"}}, R"({"q":"say \"hi\"\n"})"},
      {{{"u", "caf\xC3\xA9"}}, "{\"u\":\"caf\xC3\xA9\"}"},
      {{{"bad", "x\xFFy"}}, "{\"bad\":\"x\xEF\xBF\xBDy\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonText(c.value), c.want);
}

// The same Response is reused: the second done call overwrites the body, and an empty file list is
// written as [].
TEST(JsonTest, ResultKeyOrderAndAbsentEmptyNote) {
  httplib::Response res;
  done(res, {"/o/a.pdf", "/o/b.pdf"}, "/o", "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"files\":[\"/o/a.pdf\",\"/o/b.pdf\"],\"dir\":\"/o\"}\n");

  done(res, {}, "/o", "2 files merged");
  EXPECT_EQ(res.body, "{\"files\":[],\"dir\":\"/o\",\"note\":\"2 files merged\"}\n");
}

TEST(JsonTest, ErrorReplyAndSizeLimitMessage) {
  httplib::Response res;
  jsonErr(res, Error("add at least two PDFs to merge"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"add at least two PDFs to merge\"}\n");

  struct {
    int64_t limit;
    const char* shown;
  } limits[] = {{1073741824, "1.0 GB"}, {268435456, "256.0 MB"}, {65536, "64 KB"}};
  // The wrap prefix "couldn't store x: " must not appear: the reply shows only the size-limit
  // text, with the limit formatted by human.
  for (const auto& l : limits) {
    jsonErr(res, Error::bodyLimit(l.limit).wrap("couldn't store x: "));
    EXPECT_EQ(res.body, std::string("{\"error\":\"these files are too large to convert in one go "
                                    "(limit ") + l.shown + "). Try fewer or smaller files\"}\n");
  }
}

}  // namespace
}  // namespace vellora
