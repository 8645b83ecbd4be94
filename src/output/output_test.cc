#include "output/folders.h"
#include "output/names.h"
#include "output/publisher.h"
#include "platform/durable_file.h"
#include "server/intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  for (const auto& c : cases) EXPECT_EQ(uniquePath(dir.path(), c.name), dir / c.want) << c.name;
  // Doubled separators and "." elements are tidied.
  EXPECT_EQ(uniquePath(dir.path() + "//./", "free.pdf"), dir / "free.pdf");
}

TEST(UniquePathTest, EndsWhenTheFolderCannotBeAsked) {
  TempDir dir;
  writeFile(dir / "file", "x");
  // Every candidate under a file fails with "not a directory": the search
  // must still end, and the move to what it hands on must fail.
  std::string p = uniquePath(dir / "file", "a.pdf");
  EXPECT_EQ(p.rfind(dir / "file/a (", 0), 0u) << p;
  writeFile(dir / "src", "data");
  EXPECT_TRUE(moveFile(dir / "src", p));
  EXPECT_EQ(readFile(dir / "src"), "data");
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
    Error err = pub.add(staged, out_ / c.final);
    EXPECT_EQ(err.message(), c.want) << c.final;
    EXPECT_EQ(exists(out_ / c.final), c.want.empty()) << c.final;
  }
  EXPECT_EQ(pub.saved, (std::vector<std::string>{out_ / "notes.txt", out_ / "real.PDF"}));
}

TEST_F(PublisherTest, RollbackTakesBackFilesAndFoldersButNotForeignFiles) {
  writeFile(out_ / "before.pdf", "mine");
  publisher pub;
  ASSERT_FALSE(pub.mkdir(out_ / "parts"));
  ASSERT_FALSE(pub.mkdir(out_ / "kept"));
  ASSERT_FALSE(pub.add(stage("1.txt", "one"), out_ / "parts/1.txt"));
  ASSERT_FALSE(pub.add(stage("2.txt", "two"), out_ / "kept/2.txt"));
  // The user drops a file of their own into one of the new folders.
  writeFile(out_ / "kept/theirs.txt", "theirs");
  Error third = pub.add(stage("3.pdf", "broken"), out_ / "parts/3.pdf");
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
  Error err = pub.mkdir(out_ / "file/sub");
  EXPECT_EQ(err.message().rfind("couldn't save to " + (out_ / "file/sub") +
                                    ". Check that the folder exists, you can write to it and "
                                    "the disk isn't full. (",
                                0),
            0u)
      << err.message();
  EXPECT_TRUE(pub.dirs.empty());
}

int renameAcrossVolumes(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(PublisherTest, CopyPathLeavesNoPartFile) {
  setRenameForTesting(renameAcrossVolumes);
  std::string data(5 << 20, 'd');
  publisher pub;
  ASSERT_FALSE(pub.add(stage("big.bin", data), out_ / "big.bin"));
  EXPECT_EQ(readFile(out_ / "big.bin"), data);
  EXPECT_TRUE(exists(work_ / "big.bin"));  // the source stays with its workspace
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"big.bin"}));

  // A copy that fails (the folder is gone) leaves nothing behind either.
  Error err = pub.add(stage("b.bin", "x"), out_ / "gone/b.bin");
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

TEST_F(PublisherTest, AFileThatAppearsAfterTheTestIsNotReplaced) {
  for (bool copy : {false, true}) {
    setRenameForTesting(copy ? renameAcrossVolumes : nullptr);
    std::string name = copy ? "late-copy.txt" : "late.txt";
    std::string target = uniquePath(out_.path(), name);
    writeFile(target, "arrived first");  // between the test and the move
    publisher pub;
    Error err = pub.add(stage(name, "ours"), target);
    EXPECT_TRUE(err) << name;
    EXPECT_EQ(readFile(target), "arrived first") << name;
    EXPECT_TRUE(pub.saved.empty());
  }
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"late-copy.txt", "late.txt"}));
}

}  // namespace
}  // namespace vellora
