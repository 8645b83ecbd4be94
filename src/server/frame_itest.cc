// The frame on a real server in the test's own process: the token guard,
// the fault trap, raw-body routes, the connection kept in step with
// whatever bodies the requests carry, requests served at once on
// connections of their own, the time a request's header block may take,
// and idle connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "in_process_server.h"
#include "platform/net.h"
#include "server/frame.h"
#include "server/reply.h"
#include "server/request.h"
#include "test_util.h"

namespace vellora {
namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The routes of the tests below: a guarded route that answers as the
// product's info route does, one that faults, and a raw-body echo.
std::vector<Route> testRoutes() {
  return {
      {"/api/info",
       [](Request&, httplib::Response& res) {
         jsonOut(res, {{"outDir", "/tmp/out"}, {"version", "1.0.1"}});
       }},
      {"/api/boom", [](Request&, httplib::Response&) { throw std::runtime_error("disk on fire"); }},
      {"/api/echo",
       [](Request& req, httplib::Response& res) {
         std::string body;
         Error err = req.readBody(1 << 20, [&](const char* d, size_t n) {
           body.append(d, n);
           return Error();
         });
         if (err) return jsonErr(res, err);
         jsonOut(res, {{"body", body}, {"declared", req.header("X-Declared-Content-Type")}});
       },
       true},
  };
}

// The guard and the fault trap, exercised on a real in-process server.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::InProcessServer>(testRoutes(), kToken);
    port_ = server_->port();
  }
  std::unique_ptr<test::InProcessServer> server_;
  int port_ = 0;
};

TEST_F(AuthTest, TokenGuard) {
  const std::string token = std::string(kToken);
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

TEST_F(AuthTest, FaultTrapAnswersAndServerCarriesOn) {
  httplib::Client c("127.0.0.1", port_);
  httplib::Headers h{{"X-Token", std::string(kToken)}};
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
  httplib::Headers h{{"X-Token", std::string(kToken)}};
  for (int i = 0; i < 3; i++) {
    auto res = c.Post("/api/info", h, std::string(100000, 'x'), "application/octet-stream");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200) << i;
  }
}

TEST_F(AuthTest, RawBodyRoutesTakeTheBytesAsSentWhateverTheirType) {
  httplib::Client c("127.0.0.1", port_);
  httplib::Headers h{{"X-Token", std::string(kToken)}};
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--b--\r\n";
  struct {
    std::string type, body;
  } cases[] = {
      {"multipart/form-data; boundary=b", form},
      {"application/octet-stream", std::string("\0\x01<bytes>", 9)},
      {"text/plain", ""},
  };
  for (const auto& tc : cases) {
    auto res = c.Post("/api/echo", h, tc.body, tc.type);
    ASSERT_TRUE(res) << tc.type;
    ASSERT_EQ(res->status, 200) << res->body;
    auto got = nlohmann::json::parse(res->body);
    EXPECT_EQ(got["body"], tc.body) << tc.type;
  }
  auto res = c.Post("/api/echo", h, std::string(1 << 20, 'x') + "!", "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("limit 1.0 MB"), std::string::npos) << res->body;
}

// Nagle's algorithm is off on the sockets the frame accepts: set once on the
// listener, inherited by each connection. The test finds the accepted socket
// among this process's open files by its peer, the client's own end.
// Work a handler leaves for after its reply (the removal of a workspace)
// runs once the client has the reply, in order, before the next request on
// the connection is served, and before the server has stopped.
TEST(AfterReplyTest, RunsOnceTheReplyIsOutBeforeTheNextRequestAndBeforeTheServerStops) {
  std::atomic<bool> replied{false};
  std::mutex mu;
  std::vector<std::string> ran;  // guarded by mu
  auto server = std::make_unique<test::InProcessServer>(
      std::vector<Route>{{"/api/later",
                          [&](Request& req, httplib::Response& res) {
                            const std::string n = req.query("n");
                            req.afterReply([&, n] {
                              // Run before the reply, this would hold it up past the wait.
                              const bool out = test::eventually([&] { return replied.load(); });
                              std::lock_guard<std::mutex> hold(mu);
                              ran.push_back(n + (out ? " after the reply" : " before the reply"));
                            });
                            req.afterReply([&, n] {
                              std::this_thread::sleep_for(std::chrono::milliseconds(100));
                              std::lock_guard<std::mutex> hold(mu);
                              ran.push_back(n + " then");
                            });
                            std::lock_guard<std::mutex> hold(mu);
                            jsonOut(res, {{"ranBefore", ran}});
                          }}},
      kToken);
  httplib::Client c("127.0.0.1", server->port());
  c.set_keep_alive(true);
  const httplib::Headers auth{{"X-Token", kToken}};
  auto first = c.Get("/api/later?n=1", auth);
  ASSERT_TRUE(first);
  EXPECT_EQ(nlohmann::json::parse(first->body)["ranBefore"], nlohmann::json::array());
  replied = true;
  auto second = c.Get("/api/later?n=2", auth);
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->body)["ranBefore"],
            (nlohmann::json{"1 after the reply", "1 then"}));
  server.reset();
  EXPECT_EQ(ran, (std::vector<std::string>{"1 after the reply", "1 then", "2 after the reply",
                                           "2 then"}));
}

TEST_F(AuthTest, AcceptedConnectionsHaveNagleOff) {
  test::RawConnection conn(port_);
  conn.send("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + std::string(kToken) +
            "\r\n\r\n");
  ASSERT_EQ(conn.readReply().status, 200);
  std::string ip;
  int clientPort = -1;
  socketAddress(conn.fd(), false, &ip, &clientPort);
  EXPECT_FALSE(noDelay(conn.fd()));  // the client's end is left as it was
  int accepted = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int peerPort = -1, localPort = -1;
    socketAddress(fd, true, &ip, &peerPort);
    socketAddress(fd, false, &ip, &localPort);
    if (peerPort == clientPort && localPort == port_) accepted = fd;
  }
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(noDelay(accepted));
}

// Builds a request by hand. With `chunked`, the body goes out in chunks of
// seven bytes.
std::string rawRequest(const std::string& path, const std::string& headers,
                       const std::string& body, bool chunked) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
  if (!chunked) return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  r += "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 7) {
    std::string piece = body.substr(at, 7);
    r += format("%zx\r\n", piece.size()) + piece + "\r\n";
  }
  return r + "0\r\n\r\n";
}

// A refused request (wrong token, unknown path) keeps its own status whatever
// its body, and no byte of that body is ever taken for a request of its own:
// either the connection goes on with the next request, or it is closed.
TEST_F(AuthTest, RefusalsKeepTheirStatusWhateverTheBodyAndTheConnectionStaysInStep) {
  // A request hidden in the body: answering it would show the body was read
  // as requests.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string form = "multipart/form-data; boundary=b";
  const std::string goodForm =
      "--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.pdf\"\r\n\r\n" +
      smuggled + "\r\n--b--\r\n";
  struct {
    const char* name;
    std::string type, body;
  } bodies[] = {
      {"well-formed form", form, goodForm},
      {"no form at all", form, "this is not a form\r\n" + smuggled},
      // The form reader gives up on a part header line over 8 KiB, in the
      // middle of the body.
      {"part header too long", form,
       "--b\r\nX-Long: " + std::string(70000, 'x') + smuggled + "\r\n\r\nx\r\n--b--\r\n"},
      {"form without a boundary", "multipart/form-data", smuggled},
      {"plain bytes", "application/octet-stream", smuggled},
  };
  struct {
    const char* name;
    std::string path, token;
    int status;
    std::string body;
  } refusals[] = {
      {"wrong token", "/api/info", "wrong", 403, "forbidden\n"},
      {"unknown path", "/api/nothing", std::string(kToken), 404, "404 page not found\n"},
  };
  const std::string next = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " +
                           std::string(kToken) + "\r\n\r\n";
  for (const auto& refusal : refusals) {
    for (const auto& b : bodies) {
      for (bool chunked : {false, true}) {
        SCOPED_TRACE(std::string(refusal.name) + ", " + b.name + (chunked ? ", chunked" : ""));
        auto conn = std::make_unique<test::RawConnection>(port_);
        conn->send(rawRequest(refusal.path,
                              "X-Token: " + refusal.token + "\r\nContent-Type: " + b.type + "\r\n",
                              b.body, chunked));
        test::RawReply reply = conn->readReply();
        EXPECT_EQ(reply.status, refusal.status);
        EXPECT_EQ(reply.body, refusal.body);
        if (reply.headers["connection"] == "close") {
          EXPECT_TRUE(conn->closedByServer());
          conn = std::make_unique<test::RawConnection>(port_);
        }
        conn->send(next);
        test::RawReply after = conn->readReply();
        EXPECT_EQ(after.status, 200);
        EXPECT_EQ(after.body, "{\"outDir\":\"/tmp/out\",\"version\":\"1.0.1\"}\n");
      }
    }
  }
}

// Requests served at the same time each find their own connection: all
// the handlers are running before any reads its body, and each body is read
// straight from its connection in large reads.
TEST(ConcurrentRequestsTest, EachReadsItsOwnConnection) {
  constexpr int kRequests = 4;
  std::atomic<int> inside{0};
  Handler echo = [&](Request& req, httplib::Response& res) {
    inside++;
    const bool together = test::eventually([&] { return inside.load() == kRequests; });
    std::string body;
    Error err = req.readBody(1 << 20, [&](const char* d, size_t n) {
      body.append(d, n);
      return Error();
    });
    if (err) return jsonErr(res, err);
    jsonOut(res, {{"body", body}, {"together", together}});
  };
  test::InProcessServer server({{"/api/together", echo, true}}, kToken);
  std::vector<std::unique_ptr<test::RawConnection>> conns;
  std::vector<std::string> bodies;
  for (int i = 0; i < kRequests; i++) {
    conns.push_back(std::make_unique<test::RawConnection>(server.port()));
    bodies.push_back(std::string(10000 * (i + 1), static_cast<char>('a' + i)) + "end");
    conns[i]->send(
        rawRequest("/api/together", "X-Token: " + std::string(kToken) + "\r\n", bodies[i], false));
  }
  for (int i = 0; i < kRequests; i++) {
    test::RawReply reply = conns[i]->readReply();
    ASSERT_EQ(reply.status, 200) << i << ": " << reply.body;
    auto got = nlohmann::json::parse(reply.body);
    EXPECT_TRUE(got["together"]) << i;
    EXPECT_EQ(got["body"], bodies[i]) << i;
  }
}

// The connection policy, on a server whose header block limit is short
// enough to wait out.
class ConnectionTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kLimit{1500};
  static constexpr std::chrono::milliseconds kGap = kLimit / 5;

  void SetUp() override {
    server_ = std::make_unique<test::InProcessServer>(testRoutes(), kToken, kLimit);
    port_ = server_->port();
  }

  // Sends `pieces` a `gap` apart. Returns how long after the first piece
  // the server closed the connection without sending a byte, or nullopt
  // when it had not by `gap` after the last (or sent something).
  static std::optional<std::chrono::milliseconds> trickle(test::RawConnection& conn,
                                                          const std::vector<std::string>& pieces,
                                                          std::chrono::milliseconds gap) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& piece : pieces) {
      conn.send(piece);
      pollfd pf{conn.fd(), POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(gap.count())) <= 0) continue;
      char byte;
      ssize_t n = recv(conn.fd(), &byte, 1, MSG_PEEK);
      if (n == 0 || (n < 0 && errno == ECONNRESET))
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::unique_ptr<test::InProcessServer> server_;
  int port_ = 0;
};

// The limit holds the header block as a whole, however the client spreads
// its pauses, and the connection is closed without a reply.
TEST_F(ConnectionTest, HeaderBlockNotDoneWithinTheLimitIsCutOff) {
  const std::string head = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<std::string> lines = {"GET /api/info HTTP/1.1\r\n"};
  for (int i = 0; i < 20; i++) lines.push_back(format("X-Line-%d: %d\r\n", i, i));
  std::vector<std::string> bytes;
  for (char c : head + "X-Token: " + std::string(kToken) + "\r\n\r\n") bytes.emplace_back(1, c);
  struct {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds gap;
  } cases[] = {
      {"a header line every fifth of the limit", lines, kGap},
      {"a byte every fifth of the limit", bytes, kGap},
      {"half a header block, then silence", {head}, 3 * kLimit},
  };
  for (const auto& tc : cases) {
    test::RawConnection conn(port_);
    auto closedAfter = trickle(conn, tc.pieces, tc.gap);
    ASSERT_TRUE(closedAfter) << tc.name;
    EXPECT_GE(*closedAfter, kLimit) << tc.name;
    EXPECT_LT(*closedAfter, kLimit + std::chrono::seconds(2)) << tc.name;
  }
}

// Headers sent slowly but within the limit are answered, the limit starts
// again with each request on a kept-alive connection, and a body may take
// as long as it takes.
TEST_F(ConnectionTest, SlowHeadersWithinTheLimitAndSlowBodiesAreAnswered) {
  const std::string token = "X-Token: " + std::string(kToken) + "\r\n";
  const std::vector<std::string> slowHead = {"GET /api/info HTTP/1.1\r\n", "Host: 127.0.0.1\r\n",
                                             token, "\r\n"};
  std::vector<std::string> slowBody = {"POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                                       "Content-Length: 10\r\n\r\n"};
  for (char c : std::string("0123456789")) slowBody.emplace_back(1, c);
  const std::string info = "{\"outDir\":\"/tmp/out\",\"version\":\"1.0.1\"}\n";
  struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
  } requests[] = {
      {"headers over three fifths of the limit", slowHead, info},
      {"the same again on the same connection", slowHead, info},
      {"a body over twice the limit", slowBody, "{\"body\":\"0123456789\",\"declared\":\"\"}\n"},
  };
  test::RawConnection conn(port_);
  for (const auto& r : requests) {
    EXPECT_FALSE(trickle(conn, r.pieces, kGap)) << r.name;
    test::RawReply reply = conn.readReply();
    EXPECT_EQ(reply.status, 200) << r.name;
    EXPECT_EQ(reply.body, r.body) << r.name;
  }
}

// Connections that send nothing hold a thread each, not the server: a
// request on a new connection is answered at once, and the idle ones are
// still served afterwards.
TEST_F(ConnectionTest, IdleConnectionsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 2000; i++) idle.push_back(std::make_unique<test::RawConnection>(port_));
  const std::string request =
      "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + std::string(kToken) + "\r\n\r\n";
  test::RawConnection fresh(port_);
  fresh.send(request);
  EXPECT_EQ(fresh.readReply().status, 200);  // within RawConnection's five seconds
  for (auto* conn : {idle.front().get(), idle.back().get()}) {
    conn->send(request);
    EXPECT_EQ(conn->readReply().status, 200);
  }
}

}  // namespace
}  // namespace vellora
