// The real executable: start-up, static files, the guard over HTTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "server_process.h"

namespace vellora::test {
namespace {

TEST(StartupTest, ServeOnlyPrintsExactlyTheAddress) {
  TempDir dir;
  // "0" is not empty, so it still selects serve-only mode.
  auto a = ServerProcess::start({{"VELLORA_SERVE_ONLY", "0"}, {"VELLORA_OUT_DIR", dir / "o"}});
  auto b = ServerProcess::start({{"VELLORA_OUT_DIR", dir / "o"}});
  const std::regex form(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32}))");
  for (auto* p : {a.get(), b.get()}) {
    EXPECT_TRUE(std::regex_match(p->address(), form)) << p->address();
  }
  EXPECT_NE(a->token(), b->token());
  // The printed address is the one served, and its token opens the API.
  for (auto* p : {a.get(), b.get()}) {
    auto res = p->client()->Get("/api/info");
    ASSERT_TRUE(res) << p->address();
    EXPECT_EQ(res->status, 200) << p->address();
  }
  EXPECT_TRUE(exists(dir / "o"));
}

TEST(StartupTest, OnlyOneLineOnStandardOutput) {
  TempDir dir;
  // Read everything the program prints in its first second.
  auto r = runCommand({"timeout", "1", velloraExe()},
                      {{"VELLORA_SERVE_ONLY", "1"}, {"VELLORA_OUT_DIR", dir / "o"}});
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(http://127\.0\.0\.1:\d+/\?t=[0-9a-f]{32}\n)")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(StartupTest, DefaultOutputFolderFollowsTheDocumentsFolder) {
  TempDir home;
  writeFile(home / "user-dirs.dirs", "# made by a test\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  auto p = ServerProcess::start(
      {{"VELLORA_OUT_DIR", ""}, {"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}});
  auto res = p->client()->Get("/api/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "{\"outDir\":\"" + home.path() + "/Papers/Vellora\",\"version\":\"1.0.1\"}\n");
  EXPECT_TRUE(exists(home / "Papers/Vellora"));

  // Without a documents entry the folder is Documents in the home folder.
  TempDir bare;
  auto q = ServerProcess::start(
      {{"VELLORA_OUT_DIR", ""}, {"HOME", bare.path()}, {"XDG_CONFIG_HOME", bare / "none"}});
  res = q->client()->Get("/api/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            "{\"outDir\":\"" + bare.path() + "/Documents/Vellora\",\"version\":\"1.0.1\"}\n");
  EXPECT_TRUE(exists(bare / "Documents/Vellora"));
}

TEST(StartupTest, ListensOnLoopbackOnly) {
  auto p = ServerProcess::start();
  // The same port on another local address of this machine is not ours.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(p->port()));
  addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

TEST(StaticFilesTest, ServedWithoutTokenAndNeverCached) {
  auto p = ServerProcess::start();
  auto c = p->bareClient();
  struct {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/app.css", 200, "text/css; charset=utf-8"},
      {"/logo.svg", 200, "image/svg+xml"},
      {"/vendor/pdf.min.mjs", 200, "text/javascript"},
      {"/vendor/pdf.worker.min.mjs", 200, "text/javascript"},
      {"/vendor/cmaps/UniGB-UCS2-H.bcmap", 200, "application/octet-stream"},
      {"/vendor/standard_fonts/FoxitDingbats.pfb", 200, "application/octet-stream"},
      {"/vendor/standard_fonts/LiberationSans-Regular.ttf", 200, "font/ttf"},
      {"/vendor/cmaps/", 404, nullptr},
      {"/vendor/cmaps/NoSuchMap.bcmap", 404, nullptr},
      {"/nothing.html", 404, nullptr},
      {"/api/info/", 404, nullptr},
      {"/api/info/more", 404, nullptr},
      {"/api/unknown", 404, nullptr},
      {"/fonts/DejaVuSans.ttf", 404, nullptr},
      {"/../ui/index.html", 404, nullptr},
  };
  for (const auto& tc : cases) {
    auto res = c->Get(tc.path);
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << tc.path;
    if (tc.type) {
      EXPECT_EQ(res->get_header_value("Content-Type"), tc.type) << tc.path;
    }
  }
  auto mjs = c->Get("/vendor/pdf.worker.min.mjs");
  ASSERT_TRUE(mjs);
  EXPECT_GT(mjs->body.size(), 1000000u);  // the whole worker, not a stand-in
  auto page = c->Get("/");
  EXPECT_NE(page->body.find("<title>Vellora</title>"), std::string::npos);
}

TEST(RouteTest, ApiRoutesAnswerAnyMethodAndNeedTheToken) {
  auto p = ServerProcess::start();
  auto c = p->client();
  for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
    httplib::Request req;
    req.method = m;
    req.path = "/api/info";
    auto res = c->send(req);
    ASSERT_TRUE(res) << m;
    EXPECT_EQ(res->status, 200) << m;
    EXPECT_EQ(res->body, "{\"outDir\":\"" + p->outDir() + "\",\"version\":\"1.0.1\"}\n") << m;
  }
  auto res = p->bareClient()->Post("/api/info", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "forbidden\n");
}

TEST(RouteTest, BurstOfSimultaneousConnectionsIsAllAnswered) {
  auto p = ServerProcess::start();
  constexpr int kClients = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; i++) {
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", p->port());
      c.set_connection_timeout(10, 0);
      c.set_default_headers({{"X-Token", p->token()}});
      auto res = c.Get("/api/info");
      if (res && res->status == 200) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients);
}

}  // namespace
}  // namespace vellora::test
