// The Windows program's own window, under Wine on the run's Xvfb display
// (tests/run-under-wine.sh). The WebView2 runtime cannot run here, so the
// program meets a loader of the tests' own (tests/webview2_fake-windows.cc),
// put beside a copy of vellora.exe under the real loader's name: it records
// every call the window makes in a log and fails where a test tells it to.
// A probe in the same prefix (tests/window_probe-windows.cc) looks at the
// window through the system's own calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <map>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "stand_ins.h"

namespace vellora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kTitle[] = "Vellora \u2014 PDF Converter";

std::string besideProgram(const std::string& name) {
  return fs::path(velloraExe()).parent_path() / name;
}
// The package's own loader, which the build puts beside vellora.exe.
std::string realLoader() { return besideProgram("WebView2Loader.dll"); }
std::string fakeLoader() { return besideProgram("fake-webview2/WebView2Loader.dll"); }

// A copy of the program in a folder of its own, with `loader` (none when
// empty) beside it as WebView2Loader.dll.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& loader) {
    fs::copy_file(velloraExe(), exe());
    if (!loader.empty()) fs::copy_file(loader, dir_ / "WebView2Loader.dll");
  }
  std::string exe() const { return dir_ / "vellora.exe"; }
  std::string dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// The fake loader's log and what it is told to do.
class FakeLog {
 public:
  // `fail`: "", "runtime-missing", "environment" or "controller".
  std::map<std::string, std::string> env(const std::string& fail = "") const {
    return {{"VELLORA_FAKE_WEBVIEW2_LOG", serverPath(path())},
            {"VELLORA_FAKE_WEBVIEW2_FAIL", fail}};
  }
  std::vector<json> lines() const {
    std::vector<json> out;
    std::istringstream in(exists(path()) ? readFile(path()) : "");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> calls(const std::string& name) const {
    std::vector<json> out;
    for (json& line : lines())
      if (line["call"] == name) out.push_back(std::move(line));
    return out;
  }
  // The calls named `name` once there are at least `n`, waiting up to 10 s.
  std::vector<json> await(const std::string& name, size_t n = 1) const {
    std::vector<json> got;
    eventually([&] { return (got = calls(name)).size() >= n; });
    return got;
  }
  // The page address the window was sent to, once it was.
  std::string navigated() const {
    std::vector<json> n = calls("Navigate");
    return n.empty() ? "" : n[0]["uri"].get<std::string>();
  }

 private:
  std::string path() const { return dir_ / "webview2.log"; }
  TempDir dir_;
};

// Runs the probe with `commands` (see tests/window_probe-windows.cc): one
// reply a command.
std::vector<json> probe(const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {"wine", besideProgram("vellora_window_probe.exe")};
  argv.insert(argv.end(), commands.begin(), commands.end());
  CommandResult r = runCommand(argv);
  if (r.exitCode != 0)
    throw std::runtime_error("the probe failed (" + std::to_string(r.exitCode) + "): " + r.err);
  std::vector<json> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "\r") out.push_back(json::parse(line));
  return out;
}

// The icons of the window as the desktop gets them: Wine hands them to the
// X window of the same title as _NET_WM_ICON (for each icon its width, its
// height, then its pixels as ARGB), by width. No other process can read a
// window's icons under Wine.
std::map<int, std::vector<uint32_t>> xIcons(const std::string& title) {
  CommandResult tree = runCommand({"xwininfo", "-root", "-tree"});
  std::istringstream lines(tree.out);
  std::string id;
  for (std::string line; std::getline(lines, line) && id.empty();)
    if (line.find("\"" + title + "\"") != std::string::npos) std::istringstream(line) >> id;
  if (id.empty()) throw std::runtime_error("no X window titled " + title);
  CommandResult prop = runCommand({"xprop", "-id", id, "-notype", "32c", "_NET_WM_ICON"});
  std::istringstream values(prop.out.substr(prop.out.find('=') + 1));
  std::vector<uint32_t> all;
  for (std::string v; std::getline(values, v, ',');) all.push_back(std::stoul(v));
  std::map<int, std::vector<uint32_t>> icons;
  for (size_t at = 0; at + 2 <= all.size();) {
    const size_t w = all[at], h = all[at + 1];
    if (at + 2 + w * h > all.size()) break;
    icons[static_cast<int>(w)].assign(all.begin() + static_cast<long>(at + 2),
                                      all.begin() + static_cast<long>(at + 2 + w * h));
    at += 2 + w * h;
  }
  return icons;
}

// The pixels of a PNG as ARGB, read by ImageMagick.
std::vector<uint32_t> pngPixels(const std::string& path) {
  CommandResult r = runCommand({"convert", path, "-depth", "8", "rgba:-"});
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 4 <= r.out.size(); i += 4) {
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(r.out[i + k])); };
    out.push_back(byte(3) << 24 | byte(0) << 16 | byte(1) << 8 | byte(2));
  }
  return out;
}

json clientBounds(const json& reply) {
  return {0, 0, reply["client"][0], reply["client"][1]};
}

// The last bounds the window gave the web view.
json lastBounds(const FakeLog& log) {
  std::vector<json> b = log.calls("put_Bounds");
  return b.empty() ? json() : b.back()["bounds"];
}

// The wall clock in milliseconds since 1970, as the fake and the stand-ins
// write it.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class WindowsWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!wineMode()) return;
    CommandResult r = runCommand({"wine", "cmd", "/c", "echo %LOCALAPPDATA%"});
    localAppData_ = r.out.substr(0, r.out.find_first_of("\r\n"));
  }
  void SetUp() override {
    if (!wineMode()) GTEST_SKIP() << "the Windows program's window, under Wine only";
    ASSERT_TRUE(std::getenv("DISPLAY")) << "the window's tests need the display of run-under-wine.sh";
  }
  // The web view's profile folder the program names, as a local path.
  static std::string profileFolder() {
    std::string rest = localAppData_.substr(3) + "\\Vellora\\WebView2";
    std::replace(rest.begin(), rest.end(), '\\', '/');
    return winePrefix() + "/drive_c/" + rest;
  }
  static inline std::string localAppData_;
};

TEST_F(WindowsWindowTest, TheWindowHostsThePageAtItsSizeAndKeepsTheWebViewFitted) {
  StandIns shell;
  shell.add("rundll32");
  ProgramCopy program(fakeLoader());
  FakeLog log;
  std::map<std::string, std::string> env = log.env();
  env.merge(shell.env());
  auto server = ServerProcess::startWindowed(env, [&] { return log.navigated(); }, program.exe());

  // One navigation, to the page with its token, which the server serves.
  ASSERT_EQ(log.calls("Navigate").size(), 1u);
  EXPECT_EQ(server->address().rfind("http://127.0.0.1:", 0), 0u) << server->address();
  EXPECT_FALSE(server->token().empty());
  auto page = server->bareClient()->Get(server->address().substr(server->address().find("/?")));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // The loader beside the program, and what the window asked of it.
  std::vector<json> loaded = log.calls("loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["module"], serverPath(program.dir() + "/WebView2Loader.dll"));
  std::vector<json> environment = log.calls("CreateCoreWebView2EnvironmentWithOptions");
  ASSERT_EQ(environment.size(), 1u);
  EXPECT_EQ(environment[0]["browserFolder"], nullptr);
  EXPECT_EQ(environment[0]["userDataFolder"], localAppData_ + "\\Vellora\\WebView2");
  EXPECT_TRUE(fs::is_directory(profileFolder())) << profileFolder();
  std::vector<json> controller = log.calls("CreateCoreWebView2Controller");
  ASSERT_EQ(controller.size(), 1u);
  EXPECT_EQ(controller[0]["parentIsWindow"], true);
  for (const char* setting : {"put_AreDevToolsEnabled", "put_AreDefaultContextMenusEnabled"}) {
    std::vector<json> set = log.calls(setting);
    ASSERT_EQ(set.size(), 1u) << setting;
    EXPECT_EQ(set[0]["enabled"], false) << setting;
  }
  EXPECT_TRUE(shell.calls("rundll32").empty()) << "the browser was opened beside the window";

  // The window: title, frame, size, place and icon.
  std::vector<json> seen = probe({"find", "10000"});
  const json& w = seen[0];
  ASSERT_EQ(w["found"], true);
  EXPECT_EQ(w["title"], kTitle);
  EXPECT_EQ(w["topLevel"], true);
  // Title bar, system menu, a frame to resize by, minimise and maximise
  // buttons (WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX,
  // WS_MAXIMIZEBOX).
  const unsigned style = w["style"];
  for (unsigned bit : {0x00C00000u, 0x00080000u, 0x00040000u, 0x00020000u, 0x00010000u})
    EXPECT_EQ(style & bit, bit) << std::hex << style;
  const int left = w["rect"][0], top = w["rect"][1], right = w["rect"][2], bottom = w["rect"][3];
  EXPECT_EQ(right - left, 1180);
  EXPECT_EQ(bottom - top, 780);
  const int screenWidth = w["screen"][0], screenHeight = w["screen"][1];
  EXPECT_NEAR(left, (screenWidth - 1180) / 2, 1);
  EXPECT_NEAR(top, (screenHeight - 780) / 2, 1);
  // Big and small, the icon is the program's own: its resource 1 is made
  // of these images of the logo.
  std::map<int, std::vector<uint32_t>> icons = xIcons(kTitle);
  for (int size : {32, 16}) {
    ASSERT_TRUE(icons.count(size)) << size;
    EXPECT_TRUE(icons[size] == pngPixels(besideProgram("icon/logo-" + std::to_string(size) + ".png")))
        << size;
  }
  // The web view fills the client area.
  EXPECT_EQ(lastBounds(log), clientBounds(w));

  // Smaller than the minimum is the minimum; a change of screen resolution
  // takes the system's suggested rectangle; either way the web view follows.
  seen = probe({"size", "500", "400"});
  EXPECT_EQ(seen[0]["rect"][2].get<int>() - seen[0]["rect"][0].get<int>(), 940);
  EXPECT_EQ(seen[0]["rect"][3].get<int>() - seen[0]["rect"][1].get<int>(), 640);
  EXPECT_EQ(lastBounds(log), clientBounds(seen[0]));
  seen = probe({"dpi", "144", "100", "50", "1400", "1000"});
  EXPECT_EQ(seen[0]["rect"], json({100, 50, 1400, 1000}));
  EXPECT_EQ(lastBounds(log), clientBounds(seen[0]));

  // Activating the window puts the keyboard focus into the web view.
  const size_t focused = log.calls("MoveFocus").size();
  probe({"activate"});
  std::vector<json> moves = log.await("MoveFocus", focused + 1);
  ASSERT_EQ(moves.size(), focused + 1);
  EXPECT_EQ(moves.back()["reason"], 0) << "COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC";

  if (const char* shot = std::getenv("VELLORA_WINDOW_SCREENSHOT"))
    runCommand({"import", "-window", "root", shot});
  // Nothing but what the window is meant to ask of the web view.
  EXPECT_TRUE(log.calls("unexpected").empty()) << json(log.calls("unexpected")).dump();
}

TEST_F(WindowsWindowTest, ClosingTheWindowEndsTheProcessAtOnceMidRequest) {
  StandIns shell;
  // A folder dialog that stays open: its request is in progress.
  shell.add("powershell", {{"stdout", "C:\\x\n"}, {"sleepMs", 60000}});
  ProgramCopy program(fakeLoader());
  FakeLog log;
  std::map<std::string, std::string> env = log.env();
  env.merge(shell.env());
  auto server = ServerProcess::startWindowed(env, [&] { return log.navigated(); }, program.exe());
  auto dialog = std::async(std::launch::async, [&] {
    auto r = server->client()->Post("/api/choose-folder");
    return r ? r->body : std::string("no reply");
  });
  ASSERT_EQ(shell.awaitCalls("powershell", 1).size(), 1u);
  ASSERT_EQ(probe({"find", "10000"})[0]["found"], true);

  // The process has ended for Windows within a second; Wine's own taking
  // down of what it ran may take a moment longer.
  json closed = probe({"close", "1000"})[0];
  EXPECT_EQ(closed["closed"], true);
  EXPECT_EQ(closed["ended"], true) << "the process outlived its window by a second";
  std::printf("closing to the end of the process: %d ms\n", closed["ms"].get<int>());
  EXPECT_TRUE(server->waitForExit(10000));
  EXPECT_EQ(dialog.get(), "no reply");
  EXPECT_EQ(log.calls("Close").size(), 1u);
}

// Every way of not getting a web view ends in the default browser, through
// rundll32, with the server still serving and no window left.
TEST_F(WindowsWindowTest, WithoutAWebViewTheDefaultBrowserShowsThePageAndTheServerStays) {
  struct Case {
    const char* name;
    std::string loader;  // beside the program
    const char* fail;    // told to the fake
    bool planted;        // a fake in the working folder and on the search path
    std::vector<const char*> calls;  // what the fake saw, in order
  } cases[] = {
      {"the package's loader, no runtime", realLoader(), "", false, {}},
      {"runtime missing", fakeLoader(), "runtime-missing", false,
       {"loaded", "CreateCoreWebView2EnvironmentWithOptions"}},
      {"the environment fails", fakeLoader(), "environment", false,
       {"loaded", "CreateCoreWebView2EnvironmentWithOptions", "environmentCompleted"}},
      {"the controller fails", fakeLoader(), "controller", false,
       {"loaded", "CreateCoreWebView2EnvironmentWithOptions", "environmentCompleted",
        "CreateCoreWebView2Controller", "controllerCompleted"}},
      {"no loader beside the program, planted ones elsewhere", "", "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns shell;
    shell.add("rundll32");
    ProgramCopy program(c.loader);
    FakeLog log;
    TempDir workDir;
    if (c.planted) {
      fs::copy_file(fakeLoader(), workDir / "WebView2Loader.dll");
      fs::copy_file(fakeLoader(), fs::path(shell.path()) / "WebView2Loader.dll");
    }
    std::map<std::string, std::string> env = log.env(c.fail);
    env.merge(shell.env());
    // The stand-in has ended by the time the page is asked for: nothing of
    // the program waits for the browser.
    auto server = ServerProcess::startWindowed(
        env,
        [&]() -> std::string {
          std::vector<json> calls = shell.calls("rundll32");
          if (calls.empty() || calls[0]["args"].size() != 2) return "";
          return calls[0]["args"][1];
        },
        program.exe(), workDir.path());
    std::vector<json> calls = shell.calls("rundll32");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["args"][0], "url.dll,FileProtocolHandler");
    EXPECT_EQ(calls[0]["hidden"], true);
    EXPECT_EQ(server->address().rfind("http://127.0.0.1:", 0), 0u) << server->address();

    auto r = server->client()->Get("/api/info");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["version"], "1.0.1");
    auto page = server->bareClient()->Get(server->address().substr(server->address().find("/?")));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    EXPECT_EQ(probe({"gone", "2000"})[0]["gone"], true);
    std::vector<std::string> seen;
    for (const json& line : log.lines()) seen.push_back(line["call"]);
    EXPECT_EQ(seen, std::vector<std::string>(c.calls.begin(), c.calls.end()));
    // The web view's profile folder is made whether or not a window is.
    EXPECT_TRUE(fs::is_directory(profileFolder())) << profileFolder();
  }
}

// Not a test: how long a start takes to the navigation of the window with the
// fake loader, beside the time to the browser's start without a runtime
// (bench/windows_window.sh runs it).
TEST_F(WindowsWindowTest, DISABLED_StartTimes) {
  constexpr int kRuns = 5;
  std::vector<int64_t> window, browser;
  for (int i = 0; i < kRuns; i++) {
    {
      ProgramCopy program(fakeLoader());
      FakeLog log;
      const int64_t start = nowMs();
      auto server =
          ServerProcess::startWindowed(log.env(), [&] { return log.navigated(); }, program.exe());
      window.push_back(log.calls("Navigate").at(0)["ms"].get<int64_t>() - start);
    }
    {
      StandIns shell;
      shell.add("rundll32");
      const int64_t start = nowMs();
      auto server = ServerProcess::startWindowed(shell.env(), [&]() -> std::string {
        std::vector<json> calls = shell.calls("rundll32");
        return calls.empty() ? "" : calls[0]["args"].back().get<std::string>();
      });
      browser.push_back(shell.calls("rundll32").at(0)["ms"].get<int64_t>() - start);
    }
  }
  std::sort(window.begin(), window.end());
  std::sort(browser.begin(), browser.end());
  std::printf("start to navigation (fake loader): median %lld ms, min %lld, max %lld\n",
              static_cast<long long>(window[kRuns / 2]), static_cast<long long>(window.front()),
              static_cast<long long>(window.back()));
  std::printf("start to rundll32 (package loader, no runtime): median %lld ms, min %lld, max %lld\n",
              static_cast<long long>(browser[kRuns / 2]), static_cast<long long>(browser.front()),
              static_cast<long long>(browser.back()));
  std::printf("ratio of the medians, window / browser: %.2f\n",
              static_cast<double>(window[kRuns / 2]) / static_cast<double>(browser[kRuns / 2]));
}

}  // namespace
}  // namespace vellora::test
