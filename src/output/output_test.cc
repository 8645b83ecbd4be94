#include "output/folders.h"
#include "output/names.h"
#include "output/publisher.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "server/intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "test_util.h"

namespace vellora {
namespace {

using test::exists;
using test::listFiles;
using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(RelaxPDFVersionTest, Table) {
  std::string pad200(200, 'x');
  std::string pad1017(1017, 'x');
  struct {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"1.4 raised", "%PDF-1.4\n%rest", "%PDF-1.7\n%rest"},
      {"1.0 raised", "%PDF-1.0\n", "%PDF-1.7\n"},
      {"1.6 raised", "%PDF-1.6 trailing", "%PDF-1.7 trailing"},
      {"1.7 untouched", "%PDF-1.7\n", "%PDF-1.7\n"},
      {"2.0 untouched", "%PDF-2.0\n", "%PDF-2.0\n"},
      {"1.9 untouched", "%PDF-1.9\n", "%PDF-1.9\n"},
      {"marker after 200 bytes", pad200 + "%PDF-1.3\n", pad200 + "%PDF-1.7\n"},
      {"digit beyond the first 1024 bytes", pad1017 + "%PDF-1.3\n", pad1017 + "%PDF-1.3\n"},
      {"9-byte file", "%PDF-1.3\n", "%PDF-1.7\n"},
      {"bare marker", "%PDF-1.", "%PDF-1."},
      {"not a PDF", "hello world", "hello world"},
      {"empty", "", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir / "x.pdf";
    writeFile(path, c.before);
    // An old modification time shows whether the file was written at all.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, path.c_str(), old, 0);
    EXPECT_FALSE(relaxPDFVersion(path)) << c.name;
    EXPECT_EQ(readFile(path), c.after) << c.name;
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec == 1000, c.before == c.after) << c.name;
  }
  EXPECT_TRUE(relaxPDFVersion(dir / "missing.pdf"));
}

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

// uniquePath for a plain name, split at its last dot as a tool's tail would be.
std::string freePath(const std::string& dir, const std::string& name) {
  std::string_view ext = extensionOf(name);
  std::string path;
  if (Error err = uniquePath(dir, name.substr(0, name.size() - ext.size()), ext, &path))
    return "error: " + err.message();
  return path;
}

TEST(UniquePathTest, Table) {
  TempDir dir;
  writeFile(dir / "a.pdf", "x");
  writeFile(dir / "a (2).pdf", "x");
  ::mkdir((dir / "b.pdf").c_str(), 0755);
  writeFile(dir / "notes", "x");
  ::symlink("/nonexistent", (dir / "link.txt").c_str());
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
  for (const auto& c : cases) EXPECT_EQ(freePath(dir.path(), c.name), dir / c.want) << c.name;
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
  // Under a file every candidate fails with "not a directory": the first
  // answer is the search's answer, not the ten-thousandth.
  std::string p = "unchanged";
  Error err = uniquePath(dir / "file", "a", ".pdf", &p);
  EXPECT_EQ(err.message(), "lstat " + (dir / "file/a.pdf") + ": not a directory");
  EXPECT_EQ(p, "unchanged");
  // A folder with a NUL in its path is refused, not cut short at the NUL.
  err = uniquePath(dir.path() + std::string(1, '\0') + "/..", "a", ".pdf", &p);
  EXPECT_TRUE(err);
  EXPECT_EQ(p, "unchanged");
  writeFile(dir / "src", "data");
  EXPECT_TRUE(moveFile(dir / "src", dir / "file/a.pdf"));
  EXPECT_EQ(readFile(dir / "src"), "data");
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

TEST(WriteFileFromTest, CompleteOrNothing) {
  TempDir dir;
  std::string big(3 << 20, 'z');  // larger than the write buffer
  big[12345] = 'q';
  ASSERT_FALSE(writeFileFrom(dir / "ok", [&](const Sink& sink) {
    for (size_t off = 0; off < big.size(); off += 70000)
      if (Error e = sink(big.data() + off, std::min<size_t>(70000, big.size() - off))) return e;
    return Error();
  }));
  EXPECT_EQ(readFile(dir / "ok"), big);

  Error err = writeFileFrom(dir / "half", [](const Sink& sink) {
    std::string chunk(1 << 20, 'a');
    sink(chunk.data(), chunk.size());
    sink(chunk.data(), chunk.size());
    return Error("connection reset");
  });
  EXPECT_EQ(err.message(), "connection reset");
  EXPECT_FALSE(exists(dir / "half"));

  EXPECT_TRUE(writeFileFrom(dir / "no/such/folder", [](const Sink&) { return Error(); }));
}

// ------------------------------------------------------------------ publisher

class PublisherTest : public ::testing::Test {
 protected:
  void TearDown() override { setRenameForTesting(nullptr); }
  std::string stage(const std::string& name, const std::string& bytes) {
    std::string p = work_ / name;
    writeFile(p, bytes);
    return p;
  }
  TempDir work_, out_;
};

TEST_F(PublisherTest, ChecksComeInOrderAndRefusedResultsNeverArrive) {
  publisher pub;
  struct {
    std::string staged;  // "" means no staged file at all
    std::string bytes;
    std::string final;
    std::string want;  // "" means success
  } cases[] = {
      {"", "", "gone.pdf", "the converter produced no output for gone.pdf"},
      {"empty.pdf", "", "empty.pdf", "the converter produced an empty file for empty.pdf"},
      {"fake.pdf", "not a pdf", "fake (2).pdf",
       "the result for fake (2).pdf didn't pass a PDF check, so it wasn't saved"},
      {"notes.txt", "any text at all", "notes.txt", ""},
      {"real.pdf", test::makePDF(2), "real.PDF", ""},
  };
  for (const auto& c : cases) {
    std::string staged = c.staged.empty() ? work_ / "missing" : stage(c.staged, c.bytes);
    std::string_view ext = extensionOf(c.final);
    Error err = pub.add(staged, out_.path(), c.final.substr(0, c.final.size() - ext.size()), ext);
    EXPECT_EQ(err.message(), c.want) << c.final;
    EXPECT_EQ(exists(out_ / c.final), c.want.empty()) << c.final;
  }
  EXPECT_EQ(pub.saved, (std::vector<std::string>{out_ / "notes.txt", out_ / "real.PDF"}));
}

TEST_F(PublisherTest, RollbackTakesBackFilesAndFoldersButNotForeignFiles) {
  writeFile(out_ / "before.pdf", "mine");
  publisher pub;
  std::string parts, kept;
  ASSERT_FALSE(pub.mkdir(out_.path(), "parts", "", &parts));
  ASSERT_FALSE(pub.mkdir(out_.path(), "kept", "", &kept));
  EXPECT_EQ(parts, out_ / "parts");
  ASSERT_FALSE(pub.add(stage("1.txt", "one"), parts, "1", ".txt"));
  ASSERT_FALSE(pub.add(stage("2.txt", "two"), kept, "2", ".txt"));
  // The user drops a file of their own into one of the new folders.
  writeFile(out_ / "kept/theirs.txt", "theirs");
  Error third = pub.add(stage("3.pdf", "broken"), parts, "3", ".pdf");
  ASSERT_TRUE(third);
  pub.rollback();
  EXPECT_EQ(listFiles(out_.path()),
            (std::vector<std::string>{"before.pdf", "kept", "kept/theirs.txt"}));
  EXPECT_TRUE(pub.saved.empty());
  EXPECT_TRUE(pub.dirs.empty());
}

TEST_F(PublisherTest, MkdirFailureIsASaveError) {
  writeFile(out_ / "file", "x");
  publisher pub;
  std::string made = "unchanged";
  Error err = pub.mkdir(out_ / "file", "sub", "", &made);
  EXPECT_EQ(err.message().rfind("couldn't save to " + (out_ / "file/sub") +
                                    ". Check that the folder exists, you can write to it and "
                                    "the disk isn't full. (",
                                0),
            0u)
      << err.message();
  EXPECT_TRUE(pub.dirs.empty());
  EXPECT_EQ(made, "unchanged");
}

TEST_F(PublisherTest, MkdirNeverSharesAFolderThatExists) {
  ::mkdir((out_ / "set").c_str(), 0755);
  writeFile(out_ / "set (2)", "a file");
  publisher pub;
  std::string made;
  ASSERT_FALSE(pub.mkdir(out_.path(), "set", "", &made));
  EXPECT_EQ(made, out_ / "set (3)");
  pub.rollback();
  // Only the folder this publisher made goes.
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"set", "set (2)"}));
}

int renameAcrossVolumes(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(PublisherTest, CopyPathLeavesNoPartFile) {
  setRenameForTesting(renameAcrossVolumes);
  std::string data(5 << 20, 'd');
  publisher pub;
  ASSERT_FALSE(pub.add(stage("big.bin", data), out_.path(), "big", ".bin"));
  EXPECT_EQ(readFile(out_ / "big.bin"), data);
  EXPECT_TRUE(exists(work_ / "big.bin"));  // the source stays with its workspace
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"big.bin"}));

  // A copy that fails (the folder is gone) leaves nothing behind either.
  Error err = pub.add(stage("b.bin", "x"), out_ / "gone", "b", ".bin");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message().rfind("couldn't save to " + (out_ / "gone") + ".", 0), 0u)
      << err.message();
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"big.bin"}));
}

TEST_F(PublisherTest, CopyNeverOverwritesAFileUnderTheTemporaryName) {
  setRenameForTesting(renameAcrossVolumes);
  writeFile(out_ / "r.txt.part", "the user's own");
  ASSERT_FALSE(moveFile(stage("r.txt", "result"), out_ / "r.txt"));
  EXPECT_EQ(readFile(out_ / "r.txt"), "result");
  EXPECT_EQ(readFile(out_ / "r.txt.part"), "the user's own");
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"r.txt", "r.txt.part"}));
}

// The name chosen is taken by someone else just before the move, once.
std::atomic<bool> gTakeOnce{false};
int takeThenRename(const char* from, const char* to) {
  if (gTakeOnce.exchange(false)) writeFile(to, "arrived first");
  return renameNoReplace(from, to);
}
int takeThenCrossVolumes(const char* from, const char* to) {
  if (gTakeOnce.exchange(false)) writeFile(to, "arrived first");
  errno = EXDEV;
  return -1;
}

TEST_F(PublisherTest, ANameTakenAfterTheTestGivesWayToTheNextFreeOne) {
  for (bool copy : {false, true}) {
    setRenameForTesting(copy ? takeThenCrossVolumes : takeThenRename);
    gTakeOnce = true;
    std::string stem = copy ? "late-copy" : "late";
    publisher pub;
    ASSERT_FALSE(pub.add(stage(stem + ".txt", "ours"), out_.path(), stem, ".txt")) << stem;
    EXPECT_EQ(pub.saved, std::vector<std::string>{out_ / (stem + " (2).txt")});
    EXPECT_EQ(readFile(out_ / (stem + ".txt")), "arrived first") << stem;
    EXPECT_EQ(readFile(out_ / (stem + " (2).txt")), "ours") << stem;
  }
  // And moveFile, which is given one exact name, fails rather than replace.
  setRenameForTesting(nullptr);
  EXPECT_TRUE(moveFile(stage("x.txt", "ours"), out_ / "late.txt"));
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"late (2).txt", "late-copy (2).txt",
                                                               "late-copy.txt", "late.txt"}));
  EXPECT_EQ(readFile(out_ / "late.txt"), "arrived first");
}

}  // namespace
}  // namespace vellora
