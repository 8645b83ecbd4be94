#include "output/names.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;
using test::writeFile;

TEST(BaseNameTest, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report"},
      {"C:\\docs\\a<b>.pdf", "a_b_"},
      {"/home/u/scan.JPG", "scan"},
      {"report. .pdf", "report"},
      {".pdf", "document"},
      {"x.tar.gz", "x.tar"},
      {"   ", "document"},
      {"", "document"},
      {"tab\there.txt", "tab_here"},
      {"Annual.Report - images", "Annual"},
      {"x|c?d*e\"f<g>:h.txt", "x_c_d_e_f_g__h"},
      {"C:notes.txt", "notes"},  // a drive name is no part of the name
      {"folder.v2/notes", "notes"},
      {"caf\xC3\xA9.png", "caf\xC3\xA9"},
      {"bad\xFFname.png", "bad\xEF\xBF\xBDname"},
      {"..hidden", "document"},  // the extension is ".hidden"; the dot left is cut
      {" lead", " lead"},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

// Names that Windows keeps for devices take an underscore after the
// device's part, whatever the case, extension or trailing dots and spaces;
// names that only start like one stay.
TEST(BaseNameTest, DeviceNamesBecomeFileNames) {
  std::vector<std::string> devices = {"CON", "PRN", "AUX", "NUL"};
  for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {  // superscript 1, 2, 3
    devices.push_back(std::string("COM") + sup);
    devices.push_back(std::string("LPT") + sup);
  }
  for (char d = '1'; d <= '9'; d++) {
    devices.push_back(std::string("COM") + d);
    devices.push_back(std::string("LPT") + d);
  }
  for (const std::string& upper : devices) {
    const std::string lower = lowerAscii(upper);
    const std::string mixed = std::string(1, upper[0]) + lower.substr(1);
    for (const std::string& d : {upper, lower, mixed}) {
      SCOPED_TRACE(d);
      EXPECT_EQ(baseName(d), d + "_");
      EXPECT_EQ(baseName(d + ".png"), d + "_");
      EXPECT_EQ(baseName(d + ". .txt"), d + "_");
      EXPECT_EQ(baseName("C:\\in\\" + d + " .pdf"), d + "_");
      EXPECT_EQ(baseName(d + ".tar.gz"), d + "_.tar");
      EXPECT_EQ(baseName(d + " .notes.md"), d + "_ .notes");
    }
  }
  for (const char* stays : {"console.png", "con - merged.pdf", "com10.png", "com0.png", "lpt.png",
                            "nul_.txt", "auxiliary", "COM\xC2\xB4.png", "prn2"}) {
    const std::string in = stays;
    EXPECT_EQ(baseName(in), in.substr(0, in.size() - extensionOf(in).size())) << in;
  }
}

// uniquePath for a plain name, split at its last dot as a tool's tail would be.
std::string freePath(const std::string& dir, const std::string& name) {
  std::string_view ext = extensionOf(name);
  std::string path;
  if (Error err = uniquePath(dir, name.substr(0, name.size() - ext.size()), ext, &path))
    return "error: " + err.message();
  return path;
}

// Paths are joined and cleaned by the system's rules: each case gives what
// Linux and what Windows make of it.
TEST(PathRulesTest, JoinAndParentFollowTheSystem) {
  const bool windows = pathSeparator() == '\\';
  struct {
    std::string dir, name, linuxJoined, windowsJoined;
  } joins[] = {
      {"/home/ana/Documents", "Vellora", "/home/ana/Documents/Vellora",
       "\\home\\ana\\Documents\\Vellora"},
      {"/tmp//w/", "./000.pdf", "/tmp/w/000.pdf", "\\tmp\\w\\000.pdf"},
      {"/a/b", "../c", "/a/c", "\\a\\c"},
      {"/", "../x", "/x", "\\x"},
      {"", "Documents", "Documents", "Documents"},
      {"C:\\Users\\Ana", "Vellora", "C:\\Users\\Ana/Vellora", "C:\\Users\\Ana\\Vellora"},
      {"C:/Users//Ana/", "r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87.pdf",
       "C:/Users/Ana/r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87.pdf",
       "C:\\Users\\Ana\\r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87.pdf"},
      {"C:\\", "..\\x", "C:\\/..\\x", "C:\\x"},
      {"\\\\server\\share", "a.pdf", "\\\\server\\share/a.pdf", "\\\\server\\share\\a.pdf"},
      {"D:", "x", "D:/x", "D:\\x"},
  };
  for (const auto& c : joins)
    EXPECT_EQ(joinPath(c.dir, c.name), windows ? c.windowsJoined : c.linuxJoined)
        << c.dir << " + " << c.name;

  struct {
    std::string path, linuxParent, windowsParent;
  } parents[] = {
      {"/a/b.pdf", "/a", "\\a"},
      {"/a", "/", "\\"},
      {"b.pdf", ".", "."},
      {"/a/b/", "/a", "\\a"},
      {"C:\\x\\y.pdf", ".", "C:\\x"},
      {"C:\\y.pdf", ".", "C:\\"},
  };
  for (const auto& c : parents)
    EXPECT_EQ(parentPath(c.path), windows ? c.windowsParent : c.linuxParent) << c.path;
}

TEST(UniquePathTest, Table) {
  TempDir dir;
  writeFile(dir / "a.pdf", "x");
  writeFile(dir / "a (2).pdf", "x");
  makeFolder(dir / "b.pdf", false);
  writeFile(dir / "notes", "x");
#ifdef _WIN32
  const bool linked = false;  // links need rights a test cannot count on
#else
  const bool linked = ::symlink("/nonexistent", (dir / "link.txt").c_str()) == 0;
#endif
  struct {
    std::string name, want;
  } cases[] = {
      {"a.pdf", "a (3).pdf"},
      {"b.pdf", "b (2).pdf"},       // a folder takes the name too
      {"notes", "notes (2)"},
      {"link.txt", "link (2).txt"},  // so does a dangling link
      {"free.pdf", "free.pdf"},
      {"report - merged.pdf", "report - merged.pdf"},
  };
  for (const auto& c : cases) {
    if (c.name == "link.txt" && !linked) continue;
    EXPECT_EQ(freePath(dir.path(), c.name), dir / c.want) << c.name;
  }
  // Doubled separators and "." elements are tidied.
  EXPECT_EQ(freePath(dir.path() + "//./", "free.pdf"), dir / "free.pdf");
  // The tool's tail stays whole; the number goes before the last dot.
  writeFile(dir / "r - merged.pdf", "x");
  std::string path;
  ASSERT_FALSE(uniquePath(dir.path(), "r", " - merged.pdf", &path));
  EXPECT_EQ(path, dir / "r - merged (2).pdf");
}

TEST(UniquePathTest, StopsAtTheFirstAnswerThatIsNotTaken) {
  TempDir dir;
  writeFile(dir / "file", "x");
  std::string p = "unchanged";
  Error err = uniquePath(dir / "file", "a", ".pdf", &p);
#ifdef _WIN32
  // Windows answers "path not found" under a file, which is "nothing there":
  // the name is free, and writing to it is what fails.
  EXPECT_FALSE(err);
  EXPECT_EQ(p, joinPath(dir / "file", "a.pdf"));
  p = "unchanged";
#else
  // Under a file every candidate fails with "not a directory": the first
  // answer is the search's answer, not the ten-thousandth.
  EXPECT_EQ(err.message(), "lstat " + (dir / "file/a.pdf") + ": not a directory");
  EXPECT_EQ(p, "unchanged");
#endif
  // A folder with a NUL in its path is refused, not cut short at the NUL.
  err = uniquePath(dir.path() + std::string(1, '\0') + "/..", "a", ".pdf", &p);
  EXPECT_TRUE(err);
  EXPECT_EQ(p, "unchanged");
}

TEST(FitNameTest, LongStemsAreCutToTheLimitKeepingTailNumberAndExtension) {
  const std::string e2 = "\xC3\xA9";          // é, two bytes
  const std::string e3 = "\xE2\x82\xAC";      // €, three bytes
  const std::string e4 = "\xF0\x9F\x98\x80";  // 😀, four bytes
  struct {
    std::string stem, tail;
    int n;
    size_t limit;
    std::string want;  // "" means it cannot fit
  } cases[] = {
      {"report", " - merged.pdf", 1, 255, "report - merged.pdf"},
      {"report", " - merged.pdf", 3, 255, "report - merged (3).pdf"},
      {"abcdefghij", ".pdf", 1, 10, "abcdef.pdf"},
      {"abcdefghij", ".pdf", 12, 10, "a (12).pdf"},
      {"abcdefghij", " - page 3.pdf", 1, 15, "ab - page 3.pdf"},
      {"abcdefghij", " - page 3.pdf", 2, 15, ""},  // nothing of the stem left
      {"abcdefghij", "", 1, 4, "abcd"},            // a folder: no tail at all
      {"abcdefghij", "", 2, 8, "abcd (2)"},
      // Multi-byte characters are never split: the cut backs off to the
      // start of the character that does not fit.
      {e2 + e2 + e2, ".png", 1, 9, e2 + e2 + ".png"},
      {e2 + e2 + e2, ".png", 1, 8, e2 + e2 + ".png"},
      {e2 + e2 + e2, ".png", 1, 7, e2 + ".png"},
      {"a" + e3 + e3, ".txt", 1, 10, "a" + e3 + ".txt"},
      {"a" + e3 + e3, ".txt", 1, 7, "a.txt"},
      {e4 + e4, "", 1, 7, e4},
      {e4 + e4, "", 1, 3, ""},
      // A dot in the stem when the tail has none: the number goes before
      // that dot, and only the stem in front of it is cut.
      {"x.tar", " - split", 2, 255, "x (2).tar - split"},
      {"abcdef.tar", " - split", 1, 16, "abcd.tar - split"},
  };
  for (const auto& c : cases) {
    std::string got;
    bool ok = fitName(c.stem, c.tail, c.n, c.limit, &got);
    EXPECT_EQ(ok, !c.want.empty()) << c.stem << c.tail << " " << c.n << " " << c.limit;
    if (ok) {
      EXPECT_EQ(got, c.want) << c.stem << c.tail << " " << c.n << " " << c.limit;
      EXPECT_LE(got.size(), c.limit) << got;
    }
  }
}

TEST(LeftoverNamesTest, OnlyTheExactPatternsMatch) {
  EXPECT_EQ(hiddenCopyName("a.pdf", "0123abcd", 255), ".a.pdf.vellora-0123abcd.part");
  // A name near the limit is cut so that the hidden name still fits, and
  // still matches.
  std::string longName(250, 'x');
  std::string hidden = hiddenCopyName(longName + ".pdf", "0123abcd", 255);
  EXPECT_EQ(hidden.size(), 255u);
  EXPECT_TRUE(isHiddenCopyName(hidden));

  struct {
    std::string name;
    bool hiddenCopy, tempFolder;
  } cases[] = {
      {".a.pdf.vellora-0123abcd.part", true, false},
      {".x.vellora-ffffffff.part", true, false},
      {".vellora-0123abcd.part", false, false},     // no name in front
      {"a.pdf.vellora-0123abcd.part", false, false},  // not hidden
      {".a.pdf.vellora-0123abc.part", false, false},  // seven digits
      {".a.pdf.vellora-0123ABCD.part", false, false},
      {".a.pdf.vellora-0123abcd.partx", false, false},
      {".a.pdf.part", false, false},
      {"a.pdf.part", false, false},
      {"vellora-0123456789ab", false, true},
      {"vellora-job-0123456789ab", false, true},
      {"vellora-0123456789a", false, false},
      {"vellora-0123456789abc", false, false},
      {"vellora-0123456789AB", false, false},
      {"vellora-job-notes", false, false},
      {"vellora-test-abcdef", false, false},
      {"Vellora-0123456789ab", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHiddenCopyName(c.name), c.hiddenCopy) << c.name;
    EXPECT_EQ(isTempFolderName(c.name), c.tempFolder) << c.name;
  }
}

}  // namespace
}  // namespace vellora
