/*
 * Tests the reply helpers and the request frame: size formatting, JSON text and replies are
 * checked directly, and AuthTest runs a real in-process server reached over loopback with an
 * httplib client. Before each AuthTest test, SetUp sets the access token and default output
 * folder, then starts the server with three routes: handleInfo, one that throws, and a rawBody
 * echo. Every request carries an X-Token header except the one TokenGuard case that leaves it out
 * on purpose.
 */
#include "app/routes.h"
#include "output/folders.h"
#include "server/frame.h"
#include "server/reply.h"
#include "server/request.h"

#include <gtest/gtest.h>

#include "in_process_server.h"

#include <stdexcept>
#include <thread>

namespace vellora {
namespace {

// Sizes below 1024 show as bytes, sizes below 1 MB as whole KB, and larger ones with one decimal.
// 1536/1024 = 1.5 and 2560/1024 = 2.5 both give "2 KB", so a half goes to the even neighbour.
// 1048575 shows as "1024 KB".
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

// Keys come out in the order files, dir, note. An empty note leaves its key out, and every body
// ends in a newline.
TEST(JsonTest, ResultKeyOrderAndAbsentEmptyNote) {
  httplib::Response res;
  done(res, {"/o/a.pdf", "/o/b.pdf"}, "/o", "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"files\":[\"/o/a.pdf\",\"/o/b.pdf\"],\"dir\":\"/o\"}\n");

  done(res, {}, "/o", "2 files merged");
  EXPECT_EQ(res.body, "{\"files\":[],\"dir\":\"/o\",\"note\":\"2 files merged\"}\n");
}

// A bodyLimit error keeps its own message through wrap: the "couldn't store x: " prefix never
// shows, and the limit is printed through human.
TEST(JsonTest, ErrorReplyAndSizeLimitMessage) {
  httplib::Response res;
  jsonErr(res, Error("add at least two PDFs to merge"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"add at least two PDFs to merge\"}\n");

  struct {
    int64_t limit;
    const char* shown;
  } limits[] = {{1073741824, "1.0 GB"}, {268435456, "256.0 MB"}, {65536, "64 KB"}};
  for (const auto& l : limits) {
    jsonErr(res, Error::bodyLimit(l.limit).wrap("couldn't store x: "));
    EXPECT_EQ(res.body, std::string("{\"error\":\"these files are too large to convert in one go "
                                    "(limit ") + l.shown + "). Try fewer or smaller files\"}\n");
  }
}

// The guard and the fault trap, exercised on a real in-process server.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the server starts, so handleInfo reports /tmp/out as outDir in TokenGuard.
    setAccessToken("0123456789abcdef0123456789abcdef");
    setDefaultOut("/tmp/out");
    server_ = std::make_unique<test::InProcessServer>(std::vector<Route>{
        {"/api/info", handleInfo},
        {"/api/boom", [](Request&, httplib::Response&) {
           throw std::runtime_error("disk on fire");
         }},
        {"/api/echo",
         [](Request& req, httplib::Response& res) {
           // The limit is 1 << 20 = 1048576 bytes, which the last case of
           // RawBodyRoutesTakeTheBytesAsSentWhateverTheirType shows as "1.0 MB".
           std::string body;
           Error err = req.readBody(1 << 20, [&](const char* d, size_t n) {
             body.append(d, n);
             return Error();
           });
           if (err) return jsonErr(res, err);
           jsonOut(res, {{"body", body}, {"declared", req.header("X-Declared-Content-Type")}});
         },
         true},
    });
    port_ = server_->port();
  }
  std::unique_ptr<test::InProcessServer> server_;
  int port_ = 0;
};

// The value must match the token exactly, letter case included, while the header name matches in
// any case. Refusals are plain text with nosniff, not JSON.
TEST_F(AuthTest, TokenGuard) {
  const std::string token = accessToken();
  struct {
    const char* name;
    std::string header;  // "" means no header at all
    std::string value;
    int status;
  } cases[] = {
      {"no header", "", "", 403},
      {"empty", "X-Token", "", 403},
      {"upper case token", "X-Token", "0123456789ABCDEF0123456789ABCDEF", 403},
      {"one extra character", "X-Token", token + "0", 403},
      {"one character short", "X-Token", token.substr(1), 403},
      {"exact", "X-Token", token, 200},
      {"lower-case header name", "x-token", token, 200},
      {"upper-case header name", "X-TOKEN", token, 200},
  };
  httplib::Client c("127.0.0.1", port_);
  for (const auto& tc : cases) {
    httplib::Headers h;
    if (!tc.header.empty()) h.emplace(tc.header, tc.value);
    auto res = c.Post("/api/info", h, "", "text/plain");
    ASSERT_TRUE(res) << tc.name;
    EXPECT_EQ(res->status, tc.status) << tc.name;
    if (tc.status == 403) {
      EXPECT_EQ(res->body, "forbidden\n") << tc.name;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(res->body, "{\"outDir\":\"/tmp/out\",\"version\":\"1.0.1\"}\n") << tc.name;
    }
  }
}

// The thrown exception becomes a 400 JSON error prefixed "unexpected error: ", and the next
// request on the same client still succeeds.
TEST_F(AuthTest, FaultTrapAnswersAndServerCarriesOn) {
  httplib::Client c("127.0.0.1", port_);
  httplib::Headers h{{"X-Token", accessToken()}};
  auto res = c.Get("/api/boom", h);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "{\"error\":\"unexpected error: disk on fire\"}\n");
  auto next = c.Get("/api/info", h);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(AuthTest, UnreadBodyIsDrainedSoKeepAliveHolds) {
  // /api/info never reads its body; the next request on the same connection
  // must still be parsed correctly.
  httplib::Client c("127.0.0.1", port_);
  c.set_keep_alive(true);
  httplib::Headers h{{"X-Token", accessToken()}};
  // Each POST sends 100000 bytes that handleInfo never reads. Unless the frame drains them, they
  // would be parsed as the start of the next request on the kept-alive connection.
  for (int i = 0; i < 3; i++) {
    auto res = c.Post("/api/info", h, std::string(100000, 'x'), "application/octet-stream");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200) << i;
  }
}

TEST_F(AuthTest, RawBodyRoutesTakeTheBytesAsSentWhateverTheirType) {
  httplib::Client c("127.0.0.1", port_);
  httplib::Headers h{{"X-Token", accessToken()}};
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--b--\r\n";
  struct {
    std::string type, body;
  } cases[] = {
      {"multipart/form-data; boundary=b", form},
      {"application/octet-stream", std::string("\0\x01<bytes>", 9)},
      {"text/plain", ""},
  };
  // On a route not marked rawBody the library would take the multipart case apart as a form. Here
  // all three bodies, the empty one included, come back as sent.
  for (const auto& tc : cases) {
    auto res = c.Post("/api/echo", h, tc.body, tc.type);
    ASSERT_TRUE(res) << tc.type;
    ASSERT_EQ(res->status, 200) << res->body;
    auto got = nlohmann::json::parse(res->body);
    EXPECT_EQ(got["body"], tc.body) << tc.type;
  }
  // One byte past 1 << 20 makes readBody fail with bodyLimit, which jsonErr answers with 400.
  auto res = c.Post("/api/echo", h, std::string(1 << 20, 'x') + "!", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("limit 1.0 MB"), std::string::npos) << res->body;
}

}  // namespace
}  // namespace vellora
