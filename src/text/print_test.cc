/*
 * Tests the page builder, the browser search and the print runner, the last against small shell
 * scripts that play the browser. Each script records its arguments to a file and takes the PDF
 * path from them. It then runs a body that writes a PDF, exits, signals itself or lingers. Success
 * rules, messages and the killing of the process group are checked this way without a real
 * browser. Process state is read from /proc, so these tests need a Linux host.
 */
#include "text/print.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(TextHTMLTest, WholePage) {
  // The input covers every escaped character and all three line-end forms: CR LF and the lone CR
  // both become LF, and a size of 11 is written as "11.0pt".
  EXPECT_EQ(textHTML("R&D notes", "<b>x</b> \"q\" 'a'\r\nb\rc", "Arial, \"Noto Sans\"", 11),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>R&amp;D notes</title>"
            "<style>\n@page{size:A4;margin:20mm}\n"
            "html,body{margin:0;background:#fff;color:#000}\n"
            "body{font-family:Arial, \"Noto Sans\";font-size:11.0pt;line-height:1.45}\n"
            ".t{white-space:pre-wrap;overflow-wrap:anywhere;unicode-bidi:plaintext;"
            "text-align:start;tab-size:4}\n"
            "</style></head><body><div class=\"t\">&lt;b&gt;x&lt;/b&gt; &#34;q&#34; &#39;a&#39;\n"
            "b\nc</div></body></html>");
  EXPECT_NE(
      textHTML("t", "", familyFonts("Mono"), 10.5)
          .find("body{font-family:Consolas, \"Courier New\", \"Noto Sans Mono\", \"MS Gothic\", "
                "monospace;font-size:10.5pt;"),
      std::string::npos);
  // Family names are matched case-sensitively.
  EXPECT_EQ(familyFonts("serif"), nullptr);
}

// Sets PATH for the life of the object.
class PathOverride {
 public:
  // Remembers whether PATH was set at all, so the destructor can unset it rather than leave it
  // empty.
  explicit PathOverride(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

void writeProgram(const std::string& path, const std::string& script) {
  writeFile(path, script);
  // Executable by everyone, so the browser search, which passes over files that may not be run,
  // accepts it.
  chmod(path.c_str(), 0755);
}

TEST(FindBrowserTest, FirstNameInTheSearchPathWins) {
  TempDir a, b, rel;
  // In a: chromium, and a folder where Edge would be.
  writeProgram(a / "chromium", "#!/bin/sh\n");
  std::filesystem::create_directory(a / "microsoft-edge");
  // In b: Chrome, and an Edge that may not be run.
  writeProgram(b / "google-chrome", "#!/bin/sh\n");
  writeFile(b / "microsoft-edge", "#!/bin/sh\n");
  {
    PathOverride p(a.path() + ":" + b.path());
    // The order of names decides before the order of folders. The folder and the non-executable
    // file under the first name are both passed over, so the second name, found in b, wins over
    // the third, found in a.
    EXPECT_EQ(findBrowser(), b / "google-chrome");
  }
  {
    PathOverride p(a.path() + "/");
    // A folder entry with a trailing slash still gives the folder joined with the name.
    EXPECT_EQ(findBrowser(), a / "chromium");
  }
  {
    // A relative folder is never searched, nor an empty entry.
    writeProgram(rel / "chromium-browser", "#!/bin/sh\n");
    std::filesystem::path here = std::filesystem::current_path();
    // The working folder moves into rel, so "." would find the program there if relative entries
    // were searched. It moves back before the override ends.
    std::filesystem::current_path(rel.path());
    PathOverride p(".::" + b.path() + "/nothing");
    EXPECT_EQ(findBrowser(), "");
    std::filesystem::current_path(here);
  }
  {
    PathOverride p("");
    EXPECT_EQ(findBrowser(), "");
  }
}

// A stand-in browser: records its arguments, then runs `body` with $out set
// to the path after --print-to-pdf=.
std::string standIn(const TempDir& dir, const std::string& body) {
  // "$@" leaves out the script's own path, so the recorded arguments start after argv[0]. `out` is
  // what follows the equals sign of the --print-to-pdf= argument.
  const std::string path = dir / "browser";
  writeProgram(path,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                   dir / "args" +
                   "'\n"
                   "for a in \"$@\"; do case $a in --print-to-pdf=*) out=${a#--print-to-pdf=};; "
                   "esac; done\n" +
                   body);
  return path;
}

// Fifteen minutes, so that in these tests only the print limit can end a print.
ConvContext lasting() { return ConvContext(ConvContext::Clock::now() + std::chrono::minutes(15)); }

TEST(PrintToPDFTest, ArgumentsAndSuccessRule) {
  TempDir dir;
  const std::string html = dir / "my page é.html";
  const std::string pdf = dir / "t0.pdf";
  const std::string browser =
      standIn(dir, "printf '%%PDF-1.4 not much' > \"$out\"\necho crashed >&2\nexit 1\n");
  EXPECT_FALSE(printToPDF(lasting(), browser, html, pdf, dir / "profile"));
  EXPECT_EQ(readFile(pdf), "%PDF-1.4 not much");

  std::vector<std::string> want = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-sync",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--user-data-dir=" + dir / "profile",
                                   "--no-pdf-header-footer",
                                   "--print-to-pdf-no-header",
                                   "--print-to-pdf=" + pdf};
  // The test takes running as administrator as the case in which printToPDF adds the sandbox
  // switch.
  if (runsAsAdministrator()) want.push_back("--no-sandbox");
  want.push_back(fileAddress(html));
  std::string args;
  for (const auto& a : want) args += a + "\n";
  EXPECT_EQ(readFile(dir / "args"), args);
  // The page's address percent-encodes the spaces and the non-ASCII letter of the file name.
  EXPECT_NE(args.find("my%20page%20%C3%A9.html"), std::string::npos);
}

// Whether process `pid` is running (not ended, nor a zombie waiting to be
// reaped), and its process group.
bool running(int pid, int* group = nullptr) {
  // A missing /proc entry reads as an empty line with no ')', and so gives false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name in parentheses may hold spaces or ')', so fields are read after the last ')'.
  // The +2 skips it and the following space, and the state, parent pid and group come next.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) return false;
  if (group) *group = pgrp;
  // Z and X mark a process that has ended but is not yet reaped, or is being removed.
  return state != 'Z' && state != 'X';
}

// The processes of process group `group` that are still running.
std::vector<int> liveMembers(int group) {
  std::vector<int> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only numeric entries of /proc are processes. A process that ends between the listing and the
    // read is simply not counted.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pgrp = 0;
    if (running(std::stoi(name), &pgrp) && pgrp == group) live.push_back(std::stoi(name));
  }
  return live;
}

TEST(PrintToPDFTest, AHelperThatLeftTheGroupDoesNotHoldThePrint) {
  // Browsers start helpers in sessions of their own, out of reach of the
  // group; this one keeps the output pipe open long after the browser ended.
  TempDir dir;
  const std::string pidFile = dir / "helper";
  const std::string browser = standIn(
      dir, "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + pidFile + "' &\nwhile [ ! -s '" +
               pidFile + "' ]; do sleep 0.01; done\nprintf '%%PDF-1.4' > \"$out\"\n");
  EXPECT_FALSE(printToPDF(lasting(), browser, dir / "t.html", dir / "t.pdf", dir / "profile"));
  const int helper = std::stoi(readFile(pidFile));
  // The print must return once the browser exits, even though the helper still holds the pipe's
  // write end open. The helper is then killed by hand.
  EXPECT_TRUE(running(helper)) << "the print waited for the helper to end";
  kill(helper, SIGKILL);
}

TEST(PrintToPDFTest, FailuresCarryHowItEndedAndTheEndOfItsOutput) {
  const std::string kilobyte(1000, 'x');
  struct {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"ended well, wrote nothing", "echo '  loaded  '\n",
       "the print engine failed: no PDF was produced loaded"},
      {"ended well, wrote an empty file", ": > \"$out\"\n",
       "the print engine failed: no PDF was produced "},
      {"exit status, last 300 bytes of its output",
       "printf 'start%s' " + kilobyte + "\nprintf '%0300d\\n' 7 >&2\nexit 3\n",
       "the print engine failed: exit status 3 " + std::string(299, '0') + "7"},
      {"killed by a signal", "kill -TERM $$\n", "the print engine failed: signal: terminated "},
  };
  // "  loaded  " trims to "loaded". An empty file fails like no file and, with no output, leaves a
  // trailing space. The exit-3 case shows that stderr is part of the kept output and that "start"
  // and the 1000 x's fall outside the last 300 bytes. A self-sent TERM reads "signal: terminated".
  for (const auto& c : cases) {
    TempDir dir;
    Error e =
        printToPDF(lasting(), standIn(dir, c.body), dir / "t.html", dir / "t.pdf", dir / "profile");
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
  TempDir dir;
  Error e = printToPDF(lasting(), dir / "no-such-browser", dir / "t.html", dir / "t.pdf",
                       dir / "profile");
  // A browser path that cannot be run fails at start, and the reason comes from that start error.
  // rfind at position 0 tests only for the prefix.
  EXPECT_EQ(e.message().rfind("the print engine failed: exec: ", 0), 0u) << e.message();
}

TEST(PrintToPDFTest, ABrowserPastItsTimeIsEndedWithItsChildren) {
  struct {
    const char* name;
    std::chrono::seconds limit;
    std::chrono::seconds contextLeft;
  } cases[] = {
      {"the print limit", std::chrono::seconds(1), std::chrono::seconds(900)},
      {"the conversion context", kPrintLimit, std::chrono::seconds(1)},
  };
  // In the first case the print limit ends first; in the second, the context's deadline does.
  for (const auto& c : cases) {
    TempDir dir;
    // It writes a PDF, then starts a child of its own, and both wait on.
    const std::string browser =
        standIn(dir, "echo $$ > '" + dir / "group" +
                         "'\nprintf '%%PDF-1.4' > \"$out\"\nsleep 60 &\nsleep 60\n");
    ConvContext ctx(ConvContext::Clock::now() + c.contextLeft);
    Error e = printToPDF(ctx, browser, dir / "t.html", dir / "t.pdf", dir / "profile", c.limit);
    // Although a PDF was written, running past the deadline gives the time-out message.
    EXPECT_EQ(e.message(), "the print engine took too long") << c.name;
    // A killed process takes a moment to go; one that is still there after
    // seconds was never killed.
    const int group = std::stoi(readFile(dir / "group"));
    std::vector<int> live = liveMembers(group);
    // Up to 100 waits of 50 ms, five seconds in all, for the killed members to disappear.
    for (int i = 0; i < 100 && !live.empty(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      live = liveMembers(group);
    }
    EXPECT_EQ(live, std::vector<int>{}) << c.name;
  }
}

TEST(PrintToPDFTest, ACancelledRequestEndsThePrint) {
  TempDir dir;
  ConvContext ctx(ConvContext::Clock::now() + std::chrono::minutes(15));
  // Cancelled before the call: the message is the time-out one, whether or not the script managed
  // to write its PDF.
  ctx.cancel();
  Error e = printToPDF(ctx, standIn(dir, "printf '%%PDF-1.4' > \"$out\"\n"), dir / "t.html",
                       dir / "t.pdf", dir / "profile");
  EXPECT_EQ(e.message(), "the print engine took too long");
}

}  // namespace
}  // namespace vellora
