/*
 * Exercises the publisher, which moves staged results from a workspace into an output folder under
 * free names, checks PDF results before they land, and records what it saved in `saved` and the
 * folders it made in `dirs`. Each test stages bytes in `work_`, calls add, mkdir, checkAhead or
 * moveFile, then inspects `out_` on disk. What was published stays only after commit; rollback or
 * the publisher's destruction takes it back, sparing files it did not write. Tests swap the rename
 * hook in PublishEnv to force the cross-volume copy path and races on the chosen name.
 */
#include "output/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <stdexcept>

#include "output/names.h"
#include "platform/files.h"

#include "test_util.h"

namespace vellora {
namespace {

using test::exists;
using test::listFiles;
using test::readFile;
using test::TempDir;
using test::writeFile;

class PublisherTest : public ::testing::Test {
 protected:
  // Writes `bytes` to `name` in the workspace and returns its path, ready for add or checkAhead.
  std::string stage(const std::string& name, const std::string& bytes) {
    std::string p = work_ / name;
    writeFile(p, bytes);
    return p;
  }
  // `work_` plays the converter's workspace and `out_` the user's output folder; gtest makes both
  // fresh for each test.
  TempDir work_, out_;
  // Hooks the publisher calls; tests replace `rename` and `published` to inject failures.
  PublishEnv env_;
};

TEST_F(PublisherTest, ChecksComeInOrderAndRefusedResultsNeverArrive) {
  publisher pub(env_);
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
  // All cases share one publisher, so `pub.saved` ends up holding only the two that pass, in the
  // order they were added.
  for (const auto& c : cases) {
    // The path under "missing" is never written, which gives the case where the converter produced
    // nothing.
    std::string staged = c.staged.empty() ? work_ / "missing" : stage(c.staged, c.bytes);
    std::string_view ext = extensionOf(c.final);
    // The stem is the final name minus what extensionOf returns, and a refusal names stem and
    // extension together, as "fake (2).pdf" shows; "real.PDF" is still checked as a PDF, while
    // "notes.txt" passes whatever its bytes.
    Error err = pub.add(staged, out_.path(), c.final.substr(0, c.final.size() - ext.size()), ext);
    EXPECT_EQ(err.message(), c.want) << c.final;
    EXPECT_EQ(exists(out_ / c.final), c.want.empty()) << c.final;
  }
  EXPECT_EQ(pub.saved, (std::vector<std::string>{out_ / "notes.txt", out_ / "real.PDF"}));
}

TEST_F(PublisherTest, ChecksStartedAheadDecideOnlyForTheFileTheySaw) {
  const std::string good = test::makePDF(1);
  struct {
    const char* name;
    std::string checked;  // the staged bytes when checkAhead runs
    std::string added;    // the staged bytes when add runs
    bool published;
  } cases[] = {
      {"good", good, good, true},
      {"broken", "not a pdf", "not a pdf", false},
      {"broken after its check", good, "not a pdf", false},
      {"mended after its check", "not a pdf", test::makePDF(2), true},
  };
  publisher pub(env_);
  for (const auto& c : cases) {
    // Each case stages its own file, so checks from earlier rounds never see these bytes.
    std::string staged = stage(std::string(c.name) + ".pdf", c.checked);
    pub.checkAhead(staged);
    // A check started for a file that is never added must not hold up or change the verdicts
    // below.
    pub.checkAhead(work_ / "never added.pdf");  // nothing waits for it
    // Checks run in the order they were started: once a later one is over,
    // the check of `staged` has seen the bytes it was meant to.
    std::string later = stage(std::string(c.name) + " later.pdf", good);
    pub.checkAhead(later);
    // Adding `later` waits for its check; since checks run in start order, the check of `staged`
    // has by then finished on the `checked` bytes.
    ASSERT_FALSE(pub.add(later, work_.path(), std::string(c.name) + " published", ".pdf"));
    // The bytes change only after that check, and the expected outcome follows the bytes present
    // at add.
    if (c.added != c.checked) writeFile(staged, c.added);
    Error err = pub.add(staged, out_.path(), c.name, ".pdf");
    EXPECT_EQ(!err, c.published) << c.name << ": " << err.message();
    EXPECT_EQ(exists(out_ / (std::string(c.name) + ".pdf")), c.published) << c.name;
  }
}

TEST_F(PublisherTest, RollbackTakesBackFilesAndFoldersButNotForeignFiles) {
  writeFile(out_ / "before.pdf", "mine");
  publisher pub(env_);
  std::string parts, kept;
  // mkdir reports the folder it made through its last argument; no "parts" exists yet, so it gets
  // that name unchanged.
  ASSERT_FALSE(pub.mkdir(out_.path(), "parts", "", &parts));
  ASSERT_FALSE(pub.mkdir(out_.path(), "kept", "", &kept));
  EXPECT_EQ(parts, out_ / "parts");
  ASSERT_FALSE(pub.add(stage("1.txt", "one"), parts, "1", ".txt"));
  ASSERT_FALSE(pub.add(stage("2.txt", "two"), kept, "2", ".txt"));
  // The user drops a file of their own into one of the new folders.
  writeFile(out_ / "kept/theirs.txt", "theirs");
  Error third = pub.add(stage("3.pdf", "broken"), parts, "3", ".pdf");
  ASSERT_TRUE(third);
  // Both published files and the now empty `parts` go; `kept` stays because it holds a file the
  // publisher did not write, and `before.pdf` predates the publisher.
  pub.rollback();
  EXPECT_EQ(listFiles(out_.path()),
            (std::vector<std::string>{"before.pdf", "kept", "kept/theirs.txt"}));
  EXPECT_TRUE(pub.saved.empty());
  EXPECT_TRUE(pub.dirs.empty());
}

TEST_F(PublisherTest, WhatIsNotCommittedIsTakenBackWhenThePublisherGoes) {
  writeFile(out_ / "before.txt", "mine");
  for (bool commit : {false, true}) {
    TempDir out;
    {
      publisher pub(env_);
      std::string sub;
      ASSERT_FALSE(pub.mkdir(out.path(), "parts", "", &sub));
      ASSERT_FALSE(pub.add(stage("1.txt", "one"), sub, "1", ".txt"));
      ASSERT_FALSE(pub.add(stage("2.pdf", test::makePDF(1)), out.path(), "2", ".pdf"));
      // Without commit, leaving the scope destroys the publisher, which removes the folder and
      // both files; with it, all three stay.
      if (commit) pub.commit();
    }
    const std::vector<std::string> kept = {"2.pdf", "parts", "parts/1.txt"};
    EXPECT_EQ(listFiles(out.path()), commit ? kept : std::vector<std::string>{}) << commit;
  }

  // A fault thrown right after a publish unwinds through the publisher,
  // which takes back what it had published by then.
  int calls = 0;
  // Runs after each publish with the published path, which must already exist; the second call
  // throws.
  env_.published = [&](const std::string& path) {
    EXPECT_TRUE(exists(path));
    if (++calls == 2) throw std::runtime_error("fault after a publish");
  };
  try {
    publisher pub(env_);
    ASSERT_FALSE(pub.add(stage("a.txt", "a"), out_.path(), "a", ".txt"));
    // Its result is ignored: the throw from the hook is meant to leave add before it returns.
    pub.add(stage("b.txt", "b"), out_.path(), "b", ".txt");
    ADD_FAILURE() << "the fault did not come through";
  } catch (const std::runtime_error&) {
  }
  // Two calls show the fault came from the second publish, after b.txt existed; yet both a.txt and
  // b.txt are gone.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(listFiles(out_.path()), std::vector<std::string>{"before.txt"});
}

TEST_F(PublisherTest, MkdirFailureIsASaveError) {
  writeFile(out_ / "file", "x");
  publisher pub(env_);
  std::string made = "unchanged";
  // The parent is a regular file, so the folder cannot be made; rfind at 0 tests that the message
  // starts with the expected text, and what follows the bracket is not compared.
  Error err = pub.mkdir(out_ / "file", "sub", "", &made);
  EXPECT_EQ(err.message().rfind("couldn't save to " + joinPath(out_ / "file", "sub") +
                                    ". Check that the folder exists, you can write to it and "
                                    "the disk isn't full. (",
                                0),
            0u)
      << err.message();
  // A failed mkdir records no folder and leaves the out argument as it was.
  EXPECT_TRUE(pub.dirs.empty());
  EXPECT_EQ(made, "unchanged");
}

TEST_F(PublisherTest, MkdirNeverSharesAFolderThatExists) {
  makeFolder(out_ / "set", false);
  writeFile(out_ / "set (2)", "a file");
  publisher pub(env_);
  std::string made;
  // "set" is a folder and "set (2)" a file; an existing entry of either kind is skipped, so the
  // first free number is 3.
  ASSERT_FALSE(pub.mkdir(out_.path(), "set", "", &made));
  EXPECT_EQ(made, out_ / "set (3)");
  pub.rollback();
  // Only the folder this publisher made goes.
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"set", "set (2)"}));
}

// Fails every rename with EXDEV, as a move between file systems does, so the publisher falls back
// to copying the bytes.
int renameAcrossVolumes(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(PublisherTest, CopyPathLeavesNoPartFile) {
  env_.rename = renameAcrossVolumes;
  std::string data(5 << 20, 'd');
  publisher pub(env_);
  ASSERT_FALSE(pub.add(stage("big.bin", data), out_.path(), "big", ".bin"));
  EXPECT_EQ(readFile(out_ / "big.bin"), data);
  EXPECT_TRUE(exists(work_ / "big.bin"));  // the source stays with its workspace
  // No temporary file from the copy is left beside the result.
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"big.bin"}));

  // A copy that fails (the folder is gone) leaves nothing behind either.
  Error err = pub.add(stage("b.bin", "x"), out_ / "gone", "b", ".bin");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message().rfind("couldn't save to " + (out_ / "gone") + ".", 0), 0u)
      << err.message();
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"big.bin"}));
}

TEST_F(PublisherTest, CopyNeverOverwritesAFileUnderTheTemporaryName) {
  env_.rename = renameAcrossVolumes;
  // A file of the user's own under the result's name plus ".part"; the copy must work around it,
  // not write over it.
  writeFile(out_ / "r.txt.part", "the user's own");
  ASSERT_FALSE(moveFile(env_, stage("r.txt", "result"), out_ / "r.txt"));
  EXPECT_EQ(readFile(out_ / "r.txt"), "result");
  EXPECT_EQ(readFile(out_ / "r.txt.part"), "the user's own");
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"r.txt", "r.txt.part"}));
}

TEST_F(PublisherTest, AMoveUnderAFileFailsAndKeepsTheSource) {
  writeFile(out_ / "file", "x");
  // The destination's parent is a regular file, so the move returns an error and the staged source
  // keeps its bytes.
  EXPECT_TRUE(moveFile(env_, stage("src", "data"), out_ / "file/a.pdf"));
  EXPECT_EQ(readFile(work_ / "src"), "data");
}

// The name chosen is taken by someone else just before the move, once.
std::atomic<bool> gTakeOnce{false};
int takeThenRename(const char* from, const char* to) {
  // exchange clears the flag as it reads it, so only the first call plants the file at the target.
  if (gTakeOnce.exchange(false)) writeFile(to, "arrived first");
  return renameNoReplace(from, to);
}
// The same race on the copy path: the target is taken, then EXDEV sends the publisher to copying.
int takeThenCrossVolumes(const char* from, const char* to) {
  if (gTakeOnce.exchange(false)) writeFile(to, "arrived first");
  errno = EXDEV;
  return -1;
}

TEST_F(PublisherTest, ANameTakenAfterTheTestGivesWayToTheNextFreeOne) {
  for (bool copy : {false, true}) {
    env_.rename = copy ? takeThenCrossVolumes : takeThenRename;
    gTakeOnce = true;
    std::string stem = copy ? "late-copy" : "late";
    publisher pub(env_);
    // The add still succeeds by moving on to the next free name, "late (2).txt" or "late-copy
    // (2).txt".
    ASSERT_FALSE(pub.add(stage(stem + ".txt", "ours"), out_.path(), stem, ".txt")) << stem;
    EXPECT_EQ(pub.saved, std::vector<std::string>{out_ / (stem + " (2).txt")});
    EXPECT_EQ(readFile(out_ / (stem + ".txt")), "arrived first") << stem;
    EXPECT_EQ(readFile(out_ / (stem + " (2).txt")), "ours") << stem;
    // Commit keeps both files past the publisher's destruction at the end of the round, for the
    // listing below.
    pub.commit();
  }
  // And moveFile, which is given one exact name, fails rather than replace.
  env_.rename = renameNoReplace;
  // The exact name is taken, so moveFile returns an error; x.txt stays in the workspace and never
  // shows in `out_`.
  EXPECT_TRUE(moveFile(env_, stage("x.txt", "ours"), out_ / "late.txt"));
  EXPECT_EQ(listFiles(out_.path()), (std::vector<std::string>{"late (2).txt", "late-copy (2).txt",
                                                               "late-copy.txt", "late.txt"}));
  EXPECT_EQ(readFile(out_ / "late.txt"), "arrived first");
}

}  // namespace
}  // namespace vellora
