// Text to PDF over HTTP against the real executable: decoding and the note,
// names, all or nothing, and the two routes (Debian's Chromium printing a
// Thai text, the program's own generator when there is no browser). What it
// writes is read back with poppler and qpdf.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "server_process.h"

namespace vellora::test {
namespace {

using namespace std::string_literals;

constexpr const char* kThai = "สวัสดีครับ นี่คือข้อความภาษาไทย";

class TextToPdfTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = ServerProcess::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Posts the files to `server` (the suite's own by default); results go to
  // this test's own output folder.
  FormReply post(const std::vector<Upload>& files, std::map<std::string, std::string> fields = {},
                 const ServerProcess* server = nullptr) {
    fields.emplace("outDir", out_.path());
    return postForm(server ? *server : *server_, "/api/text-to-pdf", files, fields);
  }

  std::string out(const std::string& name) const { return out_ / name; }

  static ServerProcess* server_;
  TempDir out_;
};

ServerProcess* TextToPdfTest::server_ = nullptr;

std::string pdfText(const std::string& path) {
  CommandResult r = runCommand({"pdftotext", path, "-"});
  EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
  return r.out;
}

// One field of pdfinfo's report ("Pages", "Producer"), trimmed.
std::string pdfInfo(const std::string& path, const std::string& key) {
  CommandResult r = runCommand({"pdfinfo", path});
  EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    return line.substr(line.find_first_not_of(' ', key.size() + 1));
  }
  return "";
}

void expectValid(const std::string& path) {
  CommandResult r = runCommand({"qpdf", "--check", path});
  EXPECT_EQ(r.exitCode, 0) << path << "\n" << r.out << r.err;
}

std::string withoutSpace(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n' || c == '\f'; });
  return s;
}

TEST_F(TextToPdfTest, AnEmptyFileGivesOneBlankPageAndThePlainNote) {
  FormReply r = post({{"empty.txt", ""}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.files(), std::vector<std::string>{out("empty.pdf")});
  EXPECT_EQ(r.body["dir"], out_.path());
  EXPECT_EQ(r.body["note"], "1 text file(s) converted");
  expectValid(out("empty.pdf"));
  EXPECT_EQ(pdfInfo(out("empty.pdf"), "Pages"), "1");
  EXPECT_EQ(withoutSpace(pdfText(out("empty.pdf"))), "");
}

TEST_F(TextToPdfTest, EncodingsAreReadAndGuessesCountedOncePerFile) {
  const std::string utf16le =
      "\xFF\xFE"
      "G\0r\0\xFC\0\xDF\0"
      "e\0"s;
  FormReply r = post({{"western.txt", "caf\xE9 cr\xE8me \xE9t\xE9"},
                      {"one byte.txt", "\xE9"},
                      {"wide.txt", utf16le},
                      {"marked.txt", "\xEF\xBB\xBFHello"},
                      {"lines.txt", "one\r\ntwo\rthree\tfour\0five\fsix"s}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["note"],
            "5 text file(s) converted · 2 file(s) weren't UTF-8 and were read as Western "
            "(Windows-1252). Save as UTF-8 if characters look wrong");
  EXPECT_EQ(withoutSpace(pdfText(out("western.pdf"))), "cafécrèmeété");
  EXPECT_EQ(withoutSpace(pdfText(out("one byte.pdf"))), "é");
  EXPECT_EQ(withoutSpace(pdfText(out("wide.pdf"))), "Grüße");
  EXPECT_EQ(withoutSpace(pdfText(out("marked.pdf"))), "Hello");
  // Both line ends break lines, the tab keeps its words apart, NUL and form
  // feed vanish (one page).
  const std::string lines = pdfText(out("lines.pdf"));
  EXPECT_EQ(lines.find("one\ntwo\nthree"), 0u) << lines;
  EXPECT_NE(lines.find("four"), lines.find("three") + 5) << lines;
  EXPECT_NE(lines.find("fivesix"), std::string::npos) << lines;
  EXPECT_EQ(pdfInfo(out("lines.pdf"), "Pages"), "1");
  for (const auto& f : r.files()) expectValid(f);
}

TEST_F(TextToPdfTest, SameNamesGetNumberedAndFieldsAreRead) {
  FormReply r = post({{"report.txt", "first"}, {"report.txt", "second"}},
                     {{"fontSize", "20"}, {"font", "Mono"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.files(), (std::vector<std::string>{out("report.pdf"), out("report (2).pdf")}));
  // A name Windows keeps for a device is saved as a file, on every system.
  FormReply device = post({{"aux.txt", "third"}}, {});
  ASSERT_EQ(device.status, 200) << device.body.dump();
  EXPECT_EQ(device.files(), std::vector<std::string>{out("aux_.pdf")});
  EXPECT_EQ(withoutSpace(pdfText(out("aux_.pdf"))), "third");
  EXPECT_EQ(withoutSpace(pdfText(out("report.pdf"))), "first");
  EXPECT_EQ(withoutSpace(pdfText(out("report (2).pdf"))), "second");
  EXPECT_EQ(pdfInfo(out("report.pdf"), "Title"), "report");
  CommandResult fonts = runCommand({"pdffonts", out("report.pdf")});
  EXPECT_NE(fonts.out.find("Mono"), std::string::npos) << fonts.out;
}

TEST_F(TextToPdfTest, AThaiTextIsPrintedByTheBrowser) {
  if (wineMode()) GTEST_SKIP() << "a Wine prefix has no Edge or Chrome to print with";
  // The Thai fonts the system has, as fontconfig names them.
  CommandResult thai = runCommand({"fc-list", ":lang=th", "family"});
  ASSERT_FALSE(thai.out.empty()) << "no Thai font installed";

  FormReply r = post({{"thai.txt", kThai}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["note"], "1 text file(s) converted");
  const std::string pdf = out("thai.pdf");
  expectValid(pdf);
  EXPECT_NE(pdfInfo(pdf, "Producer").find("Skia"), std::string::npos) << "not printed by Chromium";
  EXPECT_NE(withoutSpace(pdfText(pdf)).find(withoutSpace(kThai)), std::string::npos);
  CommandResult fonts = runCommand({"pdffonts", pdf});
  bool embedded = false;
  std::istringstream families(thai.out);
  for (std::string family; std::getline(families, family);) {
    family = family.substr(0, family.find(','));
    std::istringstream rows(fonts.out);
    for (std::string row; std::getline(rows, row);)
      if (row.find("+" + family) != std::string::npos && row.find(" yes ") != std::string::npos)
        embedded = true;
  }
  EXPECT_TRUE(embedded) << fonts.out << "\n" << thai.out;
}

TEST_F(TextToPdfTest, AThaiTextIsMadeHereWithoutABrowser) {
  // No browser on the search path (and none anywhere in a Wine prefix): the
  // generator makes it.
  TempDir bare;
  auto noBrowser = ServerProcess::start({{"PATH", bare.path()}});
  FormReply r = post({{"thai.txt", kThai}}, {}, noBrowser.get());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.files(), std::vector<std::string>{out("thai.pdf")});
  EXPECT_NE(pdfInfo(out("thai.pdf"), "Producer").find("cairo"), std::string::npos);
  expectValid(out("thai.pdf"));
}

// The stand-in browser of the test below, as a Windows program: it prints
// nothing, and for the second file (t1.html) leaves a folder where its PDF
// belongs. It leaves a file beside itself to show it ran.
constexpr char kWindowsBrowser[] = R"(#include <wchar.h>
#include <windows.h>
int wmain(int argc, wchar_t** argv) {
  static wchar_t ran[32768];
  GetModuleFileNameW(0, ran, 32000);
  wcscat(ran, L".ran");
  CloseHandle(CreateFileW(ran, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0));
  const wchar_t* pdf = 0;
  for (int i = 1; i < argc; i++)
    if (!wcsncmp(argv[i], L"--print-to-pdf=", 15)) pdf = argv[i] + 15;
  size_t n = wcslen(argv[argc - 1]);
  if (pdf && n >= 7 && !wcscmp(argv[argc - 1] + n - 7, L"t1.html")) {
    static wchar_t kept[32768];
    wcscpy(kept, pdf);
    wcscat(kept, L"\\kept");
    CreateDirectoryW(pdf, 0);
    CreateDirectoryW(kept, 0);
  }
  return 1;
}
)";

// Removes a folder tree when it goes.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TEST_F(TextToPdfTest, AFailingFileTakesBackTheFilesBeforeIt) {
  // A browser that prints nothing, and in place of the second file's PDF
  // leaves a folder that no PDF can be written to.
  TempDir bin;
  std::string browser = bin / "chromium";
  std::optional<RemovedAtEnd> installed;
  if (wineMode()) {
    // Where Windows keeps Chrome installed for all users, in the prefix,
    // for as long as this test runs.
    const std::string google = winePrefix() + "/drive_c/Program Files (x86)/Google";
    ASSERT_FALSE(exists(google)) << "the Wine prefix has a browser of its own";
    installed.emplace(RemovedAtEnd{google});
    std::filesystem::create_directories(google + "/Chrome/Application");
    browser = google + "/Chrome/Application/chrome.exe";
    writeFile(bin / "browser.c", kWindowsBrowser);
    CommandResult cc =
        runCommand({"x86_64-w64-mingw32-gcc", "-municode", "-o", browser, bin / "browser.c"});
    ASSERT_EQ(cc.exitCode, 0) << "MinGW-w64's C compiler: " << cc.err;
  } else {
    writeProgram(
        browser,
        "#!/bin/sh\n"
        ": > \"$0.ran\"\n"
        "for a in \"$@\"; do case $a in --print-to-pdf=*) out=${a#--print-to-pdf=};; esac; done\n"
        "case \"$*\" in *t1.html) /bin/mkdir -p \"$out/kept\";; esac\n"
        "exit 1\n");
  }
  auto server = ServerProcess::start({{"PATH", bin.path()}});
  FormReply r =
      post({{"a.txt", kThai}, {"b \"2\".txt", kThai}, {"c.txt", kThai}}, {}, server.get());
  EXPECT_TRUE(exists(browser + ".ran")) << "the program never started the browser";
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error().rfind("couldn't convert \"b \\\"2\\\".txt\": ", 0), 0u) << r.error();
  EXPECT_EQ(listFiles(out_.path()), std::vector<std::string>{});

  // The same browser on files it fails to print without harm: they are made
  // here instead.
  r = post({{"a.txt", kThai}}, {}, server.get());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_NE(pdfInfo(out("a.pdf"), "Producer").find("cairo"), std::string::npos);
}

}  // namespace
}  // namespace vellora::test
