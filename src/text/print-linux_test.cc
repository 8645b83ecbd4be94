#include "text/print.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
using test::PathOverride;
using test::writeProgram;

TEST(FamilyFontsTest, TheThreeFamiliesByExactNameEachEndingInItsGenericFamily) {
  struct {
    const char* family;
    const char* generic;  // nullptr: not a family
  } cases[] = {
      {"Sans", "sans-serif"}, {"Serif", "serif"}, {"Mono", "monospace"},
      {"serif", nullptr},     {"Mono ", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    const char* fonts = familyFonts(c.family);
    if (!c.generic) {
      EXPECT_EQ(fonts, nullptr) << c.family;
      continue;
    }
    ASSERT_NE(fonts, nullptr) << c.family;
    const std::string list = fonts;
    const std::string tail = std::string(", ") + c.generic;
    EXPECT_EQ(list.rfind(tail), list.size() - tail.size()) << c.family << ": " << list;
  }
}

// One word of `pdftotext -bbox`: its text and box, in points from the top
// left corner of the page.
struct Word {
  std::string text;
  double left, top, right, bottom;
};

std::string unescapeXML(std::string s) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : kEntities) {
    for (size_t at = 0; (at = s.find(entity, at)) != std::string::npos; at++)
      s.replace(at, std::strlen(entity), text);
  }
  return s;
}

// The words of the PDF at `path` and the size of its first page.
std::vector<Word> pdfWords(const std::string& path, double* width, double* height) {
  test::CommandResult r = test::runCommand({"pdftotext", "-bbox", path, "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"re(<page width="([\d.]+)" height="([\d.]+)">)re"))) {
    *width = std::stod(m[1]);
    *height = std::stod(m[2]);
  }
  std::vector<Word> words;
  const std::regex word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*)</word>)re");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), word);
       it != std::sregex_iterator(); ++it) {
    const auto& w = *it;
    words.push_back(
        {unescapeXML(w[5]), std::stod(w[1]), std::stod(w[2]), std::stod(w[3]), std::stod(w[4])});
  }
  return words;
}

ConvContext lasting() { return ConvContext(ConvContext::Clock::now() + std::chrono::minutes(15)); }

TEST(TextHTMLTest, TheBrowserPrintsTheTextAsWrittenOnA4InTheFontAndSizeGiven) {
  const std::string browser = findBrowser();
  ASSERT_FALSE(browser.empty()) << "no browser to print with";
  // DejaVu Sans Mono: every character advances 1233/2048 of the size.
  constexpr double kSize = 20, kAdvance = kSize * 1233 / 2048;
  constexpr double kMargin = 20 / 25.4 * 72, kA4Width = 595.28, kA4Height = 841.89;
  const std::string longWord(60, 'w');  // wider than the page
  TempDir dir;
  // A name that only a correctly encoded page address reaches.
  const std::string html = dir / "my page #1 'caf\xC3\xA9' 100%.html";
  writeFile(html, textHTML("R&D <notes>",
                           "<b>x</b> \"q\" 'a' &amp;\r\nb\rc\n0123456789    wide\n" + longWord,
                           "\"DejaVu Sans Mono\"", kSize));
  const std::string pdf = dir / "t.pdf";
  ASSERT_FALSE(printToPDF(lasting(), browser, html, pdf, dir / "profile"));

  test::CommandResult info = test::runCommand({"pdfinfo", pdf});
  EXPECT_NE(info.out.find("Title:           R&D <notes>\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos) << info.out;
  test::CommandResult fonts = test::runCommand({"pdffonts", pdf});
  EXPECT_NE(fonts.out.find("DejaVuSansMono "), std::string::npos) << fonts.out;

  double width = 0, height = 0;
  std::vector<Word> words = pdfWords(pdf, &width, &height);
  EXPECT_NEAR(width, kA4Width, 1);
  EXPECT_NEAR(height, kA4Height, 1);
  // The text as written, markup and entities included, and nothing else on
  // the page: no header or footer. The long word is broken at the margin.
  std::vector<std::string> texts;
  for (const auto& w : words) texts.push_back(w.text);
  const std::vector<std::string> want = {"<b>x</b>", "\"q\"", "'a'",        "&amp;",
                                         "b",        "c",     "0123456789", "wide"};
  ASSERT_GT(texts.size(), want.size() + 1) << testing::PrintToString(texts);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + want.size()), want);
  std::string rest;
  for (size_t i = want.size(); i < texts.size(); i++) rest += texts[i];
  EXPECT_EQ(rest, longWord);

  for (const auto& w : words) {
    EXPECT_GE(w.left, kMargin - 1) << w.text;
    EXPECT_LE(w.right, kA4Width - kMargin + 1) << w.text;
    EXPECT_GE(w.top, kMargin - 1) << w.text;
  }
  EXPECT_LT(words[0].top, kMargin + kSize) << "the text starts below the top margin";
  EXPECT_NEAR(words[0].left, kMargin, 1);
  // Each line end, CR LF, CR or LF, starts a line.
  EXPECT_LT(words[3].top, words[4].top);
  EXPECT_LT(words[4].top, words[5].top);
  EXPECT_LT(words[5].top, words[6].top);
  // The size: ten characters take ten advances; a run of four spaces, four.
  EXPECT_NEAR(words[6].right - words[6].left, 10 * kAdvance, 1);
  EXPECT_EQ(words[7].top, words[6].top);
  EXPECT_NEAR(words[7].left - words[6].right, 4 * kAdvance, 1);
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
    EXPECT_EQ(findBrowser(), b / "google-chrome");
  }
  {
    PathOverride p(a.path() + "/");
    EXPECT_EQ(findBrowser(), a / "chromium");
  }
  {
    // A relative folder is never searched, nor an empty entry.
    writeProgram(rel / "chromium-browser", "#!/bin/sh\n");
    std::filesystem::path here = std::filesystem::current_path();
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

// `address` with its %XX escapes decoded.
std::string percentDecoded(const std::string& address) {
  std::string out;
  for (size_t i = 0; i < address.size(); i++) {
    if (address[i] == '%' && i + 2 < address.size()) {
      out += static_cast<char>(std::stoi(address.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += address[i];
    }
  }
  return out;
}

TEST(PrintToPDFTest, EachPathArrivesWholeAndAnyPDFWrittenCounts) {
  TempDir dir;
  const std::string html = dir / "my page #1 'caf\xC3\xA9' 100%.html";
  const std::string pdf = dir / "out \"1\" $HOME.pdf";
  const std::string profile = dir / "a profile";
  // It writes a PDF, then fails: what it wrote is what counts.
  const std::string browser =
      standIn(dir, "printf '%%PDF-1.4 not much' > \"$out\"\necho crashed >&2\nexit 1\n");
  EXPECT_FALSE(printToPDF(lasting(), browser, html, pdf, profile));
  EXPECT_EQ(readFile(pdf), "%PDF-1.4 not much");

  std::vector<std::string> args;
  std::istringstream lines(readFile(dir / "args"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(percentDecoded(args.back()), "file://" + html);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--print-to-pdf=" + pdf), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--user-data-dir=" + profile), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--headless"), 1);
}

// Whether process `pid` is running (not ended, nor a zombie waiting to be
// reaped), and its process group.
bool running(int pid, int* group = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) return false;
  if (group) *group = pgrp;
  return state != 'Z' && state != 'X';
}

// The processes of process group `group` that are still running.
std::vector<int> liveMembers(int group) {
  std::vector<int> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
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
  for (const auto& c : cases) {
    TempDir dir;
    Error e =
        printToPDF(lasting(), standIn(dir, c.body), dir / "t.html", dir / "t.pdf", dir / "profile");
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
  TempDir dir;
  Error e = printToPDF(lasting(), dir / "no-such-browser", dir / "t.html", dir / "t.pdf",
                       dir / "profile");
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
  for (const auto& c : cases) {
    TempDir dir;
    // It writes a PDF, then starts a child of its own, and both wait on.
    const std::string browser =
        standIn(dir, "echo $$ > '" + dir / "group" +
                         "'\nprintf '%%PDF-1.4' > \"$out\"\nsleep 60 &\nsleep 60\n");
    ConvContext ctx(ConvContext::Clock::now() + c.contextLeft);
    Error e = printToPDF(ctx, browser, dir / "t.html", dir / "t.pdf", dir / "profile", c.limit);
    EXPECT_EQ(e.message(), "the print engine took too long") << c.name;
    // A killed process takes a moment to go; one that is still there after
    // seconds was never killed.
    const int group = std::stoi(readFile(dir / "group"));
    std::vector<int> live = liveMembers(group);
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
  ctx.cancel();
  Error e = printToPDF(ctx, standIn(dir, "printf '%%PDF-1.4' > \"$out\"\n"), dir / "t.html",
                       dir / "t.pdf", dir / "profile");
  EXPECT_EQ(e.message(), "the print engine took too long");
}

}  // namespace
}  // namespace vellora
