// The Windows program's dealings with the desktop, under Wine: what Explorer,
// PowerShell and the printing browser are started with, and what Vellora
// makes of their answers (rundll32, the browser of a start without a web
// view, is windows_window_test.cc's). Stand-ins (tests/stand_in-windows.cc) take
// the real programs' names in a folder put first on the program search path,
// so nothing here depends on what Wine's own programs do.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "stand_ins.h"

namespace vellora::test {
namespace {

using nlohmann::json;

class WindowsShellTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!wineMode()) GTEST_SKIP() << "the Windows program's desktop, under Wine only";
  }
};

json body(const httplib::Result& r) { return json::parse(r->body); }

TEST_F(WindowsShellTest, OpenStartsExplorerShownWithTheFolderOrTheFileSelected) {
  StandIns shell;
  shell.add("explorer");
  auto server = ServerProcess::start(shell.env());
  TempDir dir;
  const std::string file = serverPath(dir / "résumé 中文 a&b.pdf");  // need not exist
  const std::string q = "path=" + percentEncode(file);
  struct {
    std::string query;
    std::vector<std::string> args;
  } cases[] = {
      {"", {serverPath(server->outDir())}},
      {"?path=", {serverPath(server->outDir())}},
      {"?" + q, {file}},
      {"?" + q + "&select=1", {"/select,", file}},
      {"?select=1&" + q + "&select=0", {"/select,", file}},
      {"?" + q + "&select=true", {file}},
      {"?" + q + "&select=yes", {file}},
      {"?" + q + "&select=01", {file}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto r = server->client()->Get("/api/open" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 200) << c.query << ": " << r->body;
    EXPECT_EQ(body(r), json({{"ok", true}})) << c.query;
    std::vector<json> calls = shell.awaitCalls("explorer", ++n);
    ASSERT_EQ(calls.size(), n) << c.query;
    EXPECT_EQ(calls.back()["args"], json(c.args)) << c.query;
    // Explorer is there to show a window.
    EXPECT_EQ(calls.back()["hidden"], false) << c.query;
    EXPECT_EQ(calls.back()["program"], serverPath(shell.path() + "/explorer.exe"));
  }

  // An Explorer that cannot be started is the request's error.
  shell.addBroken("explorer");
  auto r = server->client()->Get("/api/open?" + q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r)["error"].get<std::string>().rfind("exec: \"explorer\": ", 0), 0u) << r->body;
}

TEST_F(WindowsShellTest, ChooseFolderRunsTheDialogScriptHiddenAndReadsTheFolder) {
  StandIns shell;
  shell.add("powershell");
  auto server = ServerProcess::start(shell.env());
  const std::string chosen = "C:\\Users\\Zoë\\Vellora 中文";
  struct {
    const char* name;
    json answer;
    int status;
    json reply;
  } cases[] = {
      // PowerShell writes UTF-8 behind a byte order mark, and a line end.
      {"chosen", {{"stdout", "\xEF\xBB\xBF" + chosen + "\r\n"}}, 200, {{"dir", chosen}}},
      {"cancelled", {{"stdout", ""}}, 200, {{"dir", ""}}},
      {"failed",
       {{"stdout", "C:\\x\r\n"}, {"exit", 1}},
       400,
       {{"error", "powershell: exit status 1"}}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    shell.setAnswer("powershell", c.answer);
    auto r = server->client()->Post("/api/choose-folder");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(body(r), c.reply) << c.name;
    std::vector<json> calls = shell.calls("powershell");
    ASSERT_EQ(calls.size(), ++n) << c.name;
    const json& args = calls.back()["args"];
    ASSERT_EQ(args.size(), 4u) << args.dump();
    EXPECT_EQ(args[0], "-NoProfile");
    EXPECT_EQ(args[1], "-STA");
    EXPECT_EQ(args[2], "-Command");
    EXPECT_EQ(calls.back()["hidden"], true) << c.name;
    // The script, step by step: the dialog, owned by a topmost form, and the
    // folder written in UTF-8 only when the user said OK.
    const std::string script = args[3];
    size_t at = 0;
    for (const char* step :
         {"Add-Type -AssemblyName System.Windows.Forms", "System.Windows.Forms.FolderBrowserDialog",
          "'Choose where Vellora saves files'", "ShowNewFolderButton = $true",
          "System.Windows.Forms.Form", "TopMost = $true", "ShowDialog($owner) -eq 'OK'",
          "[Console]::OutputEncoding = [Text.Encoding]::UTF8",
          "Write-Output $dialog.SelectedPath"}) {
      size_t found = script.find(step, at);
      EXPECT_NE(found, std::string::npos) << step << " in order, in: " << script;
      if (found != std::string::npos) at = found;
    }
  }

  // The request waits for the dialog; other requests are answered meanwhile.
  shell.setAnswer("powershell", {{"stdout", chosen + "\n"}, {"sleepMs", 3000}});
  auto dialog = std::async(std::launch::async, [&] {
    auto r = server->client()->Post("/api/choose-folder");
    return r ? r->body : std::string("no reply");
  });
  ASSERT_EQ(shell.awaitCalls("powershell", n + 1).size(), n + 1);
  auto info = server->client()->Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(dialog.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the dialog's request came back before the dialog ended";
  EXPECT_EQ(json::parse(dialog.get()), json({{"dir", chosen}}));

  shell.addBroken("powershell");
  auto r = server->client()->Post("/api/choose-folder");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(body(r)["error"].get<std::string>().rfind("exec: \"powershell\": ", 0), 0u) << r->body;
}

// The Thai text of the print route, which only a browser shapes.
constexpr const char* kThai = "สวัสดีครับ นี่คือข้อความภาษาไทย";

// Registers `program` under `exe` in the App Paths key of HKEY_CURRENT_USER
// for the life of the object.
class AppPath {
 public:
  AppPath(std::string exe, const std::string& program) : exe_(std::move(exe)) {
    CommandResult r =
        runCommand({"wine", "reg", "add", key(), "/ve", "/d", serverPath(program), "/f"});
    if (r.exitCode != 0) throw std::runtime_error("reg add: " + r.err);
  }
  ~AppPath() { runCommand({"wine", "reg", "delete", key(), "/f"}); }

 private:
  std::string key() const {
    return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe_;
  }
  std::string exe_;
};

TEST_F(WindowsShellTest, TheRegisteredBrowserPrintsTheTextHiddenWithThePrintArguments) {
  StandIns browsers;
  TempDir out, work;
  const std::string printed = work / "printed.pdf";
  writeFile(printed, makePDF(1));
  browsers.add("msedge", {{"pdf", serverPath(printed)}});
  AppPath edge("msedge.exe", browsers.path() + "/msedge.exe");
  auto server = ServerProcess::start();
  FormReply r =
      postForm(*server, "/api/text-to-pdf", {{"thai.txt", kThai}}, {{"outDir", out.path()}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.files(), std::vector<std::string>{out / "thai.pdf"});
  // The browser's PDF is the result.
  EXPECT_EQ(readFile(out / "thai.pdf"), readFile(printed));

  std::vector<json> calls = browsers.calls("msedge");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["hidden"], true);
  const json& args = calls[0]["args"];
  ASSERT_EQ(args.size(), 13u) << args.dump();
  const std::vector<std::string> fixed = {"--headless",
                                          "--disable-gpu",
                                          "--no-first-run",
                                          "--no-default-browser-check",
                                          "--disable-extensions",
                                          "--disable-sync",
                                          "--disable-background-networking",
                                          "--disable-component-update"};
  for (size_t i = 0; i < fixed.size(); i++) EXPECT_EQ(args[i], fixed[i]);
  const std::string profile = args[8], pdf = args[11], page = args[12];
  EXPECT_EQ(profile.rfind("--user-data-dir=", 0), 0u) << profile;
  EXPECT_TRUE(profile.ends_with("\\profile")) << profile;
  EXPECT_EQ(args[9], "--no-pdf-header-footer");
  EXPECT_EQ(args[10], "--print-to-pdf-no-header");
  EXPECT_EQ(pdf.rfind("--print-to-pdf=", 0), 0u) << pdf;
  // The page's file address: the workspace path with slashes, from the drive.
  EXPECT_EQ(page.rfind("file:///", 0), 0u) << page;
  EXPECT_EQ(page.find('\\'), std::string::npos) << page;
  EXPECT_TRUE(page.ends_with("/t0.html")) << page;
}

}  // namespace
}  // namespace vellora::test
