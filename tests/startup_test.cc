// The real executable: start-up, static files, the guard over HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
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

// A program started with its standard output and error on pipes, killed
// and reaped at the end of the test whatever happened.
struct Started {
  pid_t pid = -1;
  int out = -1, err = -1;
  ~Started() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

void start(const std::map<std::string, std::string>& env, Started* s) {
  int out[2], err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  s->out = out[0];
  s->err = err[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  Launch launch = serverLaunch(env);
  CStrings argv(launch.argv), envp(launch.envp);
  int rc = posix_spawnp(&s->pid, argv.get()[0], &fa, nullptr, argv.get(), envp.get());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  ASSERT_EQ(rc, 0) << "cannot start " << launch.argv[0];
}

// Everything left to read from `fd` up to its end.
std::string readToEnd(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

// In serve-only mode the program prints its address as one line and nothing
// else, serves it, and runs until it is ended, leaving nothing behind.
TEST(StartupTest, ServeOnlyPrintsOneLineAndServesUntilEnded) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  Started s;
  ASSERT_NO_FATAL_FAILURE(start(
      {{"VELLORA_SERVE_ONLY", "1"}, {"VELLORA_OUT_DIR", dir / "o"}, {"TMPDIR", dir / "tmp"}}, &s));

  // The address line, within a bound no healthy start comes near.
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd pf{s.out, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(s.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(out, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32})\n)")))
      << out;
  const int port = std::stoi(m[1]);

  httplib::Client c("127.0.0.1", port);
  c.set_default_headers({{"X-Token", m[2]}});
  auto res = c.Get("/api/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(waitpid(s.pid, nullptr, WNOHANG), 0) << "the program ended on its own";

  ASSERT_EQ(kill(s.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
  s.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_EQ(out + readToEnd(s.out), m[0].str()) << "more than the address on standard output";
  EXPECT_EQ(readToEnd(s.err), "");
  // Nothing left: no one listens on the port, and the temporary folder is
  // as it was.
  EXPECT_FALSE(c.Get("/api/info"));
  EXPECT_EQ(listFiles(dir / "tmp"), std::vector<std::string>{});
}

// The reply of /api/info for a server whose default output folder is
// `outDir`, as the server names it.
std::string info(const std::string& outDir) {
  return nlohmann::json{{"outDir", outDir}, {"version", "1.0.1"}}.dump() + "\n";
}

TEST(StartupTest, DefaultOutputFolderFollowsTheDocumentsFolder) {
  if (wineMode()) {
    // Windows names the folder through its known-folder service, which Wine
    // answers with the Documents folder of the prefix's user profile. The
    // fallback without one cannot be staged: the prefix always has it.
    auto p = ServerProcess::start({{"VELLORA_OUT_DIR", ""}});
    auto res = p->client()->Get("/api/info");
    ASSERT_TRUE(res);
    const std::string dir = nlohmann::json::parse(res->body).value("outDir", "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(dir, m, std::regex(R"(C:\\users\\([^\\]+)\\Documents\\Vellora)")))
        << res->body;
    EXPECT_EQ(res->body, info(dir));
    EXPECT_TRUE(exists(winePrefix() + "/drive_c/users/" + m[1].str() + "/Documents/Vellora"));
    return;
  }
  TempDir home;
  writeFile(home / "user-dirs.dirs", "# made by a test\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  auto p = ServerProcess::start(
      {{"VELLORA_OUT_DIR", ""}, {"HOME", home.path()}, {"XDG_CONFIG_HOME", home.path()}});
  auto res = p->client()->Get("/api/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, info(home.path() + "/Papers/Vellora"));
  EXPECT_TRUE(exists(home / "Papers/Vellora"));

  // Without a documents entry the folder is Documents in the home folder.
  TempDir bare;
  auto q = ServerProcess::start(
      {{"VELLORA_OUT_DIR", ""}, {"HOME", bare.path()}, {"XDG_CONFIG_HOME", bare / "none"}});
  res = q->client()->Get("/api/info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, info(bare.path() + "/Documents/Vellora"));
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
    EXPECT_EQ(res->body, info(serverPath(p->outDir()))) << m;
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
