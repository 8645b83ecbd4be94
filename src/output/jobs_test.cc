#include "app/jobs.h"
#include "output/jobs.h"
#include "output/zip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include "output/folders.h"
#include "output/names.h"
#include "output/publisher.h"
#include "platform/durable_file.h"
#include "server/intake.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;


TEST(BuildZipTest, EntriesInJobOrderDeflatedWithUtf8FlagOnlyWhereNeeded) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"zeta.txt", "last letter first\n"},
      {"r\xC3\xA9sum\xC3\xA9.txt", std::string(5000, 'e')},
      {"\xE6\x97\xA5\xE6\x9C\xAC (2).png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
      {"A.txt", "upper"},
      {"a.txt", "lower"},
  };
  std::vector<jobFile> job;
  for (size_t i = 0; i < files.size(); i++) {
    std::string stored = dir / format("%05zu.bin", i);
    test::writeFile(stored, files[i].second);
    job.push_back({stored, files[i].first});
  }
  ASSERT_FALSE(buildZip(dir / "bundle.zip", job));

  auto entries = test::readZip(dir / "bundle.zip");
  ASSERT_EQ(entries.size(), files.size());
  for (size_t i = 0; i < files.size(); i++) {
    const auto& [name, data] = files[i];
    bool ascii = std::all_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(entries[i].name, name);
    EXPECT_EQ(entries[i].method, 8) << name;
    EXPECT_EQ(entries[i].utf8, !ascii) << name;
    EXPECT_EQ(entries[i].data, data) << name;
  }
  // libzip's temporary file is gone; the inputs are untouched.
  auto left = test::listFiles(dir.path());
  EXPECT_EQ(left.size(), files.size() + 1);
}

TEST(BuildZipTest, FailuresLeaveNoArchive) {
  TempDir dir;
  test::writeFile(dir / "full", "some bytes");
  test::writeFile(dir / "empty", "");
  struct {
    const char* what;
    std::vector<jobFile> files;
    std::string archive;
    std::string wantPrefix;
  } cases[] = {
      {"empty entry", {{dir / "full", "a.txt"}, {dir / "empty", "b.txt"}},
       dir / "bundle.zip", "b.txt is empty"},
      {"missing stored file", {{dir / "full", "a.txt"}, {dir / "gone", "b.txt"}},
       dir / "bundle.zip", "open " + (dir / "gone") + ": "},
      {"missing folder", {{dir / "full", "a.txt"}},
       dir / "no/bundle.zip", "open " + (dir / "no/bundle.zip") + ": "},
  };
  for (const auto& c : cases) {
    Error err = buildZip(c.archive, c.files);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << c.what << ": " << err.message();
    EXPECT_FALSE(test::exists(c.archive)) << c.what;
    EXPECT_EQ(test::listFiles(dir.path()), (std::vector<std::string>{"empty", "full"})) << c.what;
  }
}

TEST(BuildZipTest, FileThatChangedAfterItWasAddedIsReported) {
  TempDir dir;
  struct {
    const char* what;
    void (*change)(const std::string& path);
  } cases[] = {
      {"cut short", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 3), 0); }},
      {"grown", [](const std::string& p) { test::writeFile(p, std::string(100, 'g')); }},
  };
  for (const auto& c : cases) {
    test::writeFile(dir / "one", "first file");
    test::writeFile(dir / "two", "second file");
    zipArchive archive;
    ASSERT_FALSE(archive.create(dir / "bundle.zip"));
    ASSERT_FALSE(addToZip(archive, dir / "one", "one.txt"));
    ASSERT_FALSE(addToZip(archive, dir / "two", "two.txt"));
    c.change(dir / "two");
    Error err = archive.close();
    EXPECT_EQ(err.message(), "two.txt was only partly written") << c.what;
    EXPECT_FALSE(test::exists(dir / "bundle.zip")) << c.what;
    EXPECT_EQ(test::listFiles(dir.path()), (std::vector<std::string>{"one", "two"})) << c.what;
  }
}

// Waits up to 10 s for `ready`.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 1000; i++) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

TEST(JobTableTest, StartGivesFreshIdentifiersAndStagingFolders) {
  JobTable table(std::chrono::hours(1));
  std::string a, b;
  ASSERT_FALSE(table.startJob("", false, "/out", &a));
  ASSERT_FALSE(table.startJob("pics", true, "/out2", &b));
  const std::regex form("[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);

  std::shared_ptr<job> ja, jb;
  ASSERT_FALSE(table.getJob(a, &ja));
  ASSERT_FALSE(table.getJob(b, &jb));
  EXPECT_NE(ja->dir, jb->dir);
  for (auto* j : {ja.get(), jb.get()}) {
    EXPECT_TRUE(test::exists(j->dir));
    EXPECT_EQ(j->dir.rfind(tempRoot() + "/vellora-job-", 0), 0u) << j->dir;
  }
  EXPECT_EQ(jb->folder, "pics");
  EXPECT_TRUE(jb->zip);
  EXPECT_EQ(jb->outDir, "/out2");

  // Unknown identifiers: an error for a lookup, nothing at all for a drop.
  std::shared_ptr<job> none;
  EXPECT_EQ(table.getJob("", &none).message(), kJobGone);
  EXPECT_EQ(table.getJob(a + "0", &none).message(), kJobGone);
  table.dropJob("0123456789abcdef01234567");
  EXPECT_EQ(table.size(), 2u);

  // A drop of a job nobody is working on deletes its folder at once.
  const std::string dir = ja->dir;
  ja.reset();
  table.dropJob(a);
  EXPECT_FALSE(test::exists(dir));
  EXPECT_EQ(table.getJob(a, &none).message(), kJobGone);
  EXPECT_EQ(table.size(), 1u);
}

TEST(JobTableTest, ExpiryDropsEveryJobAndItsStagingFolder) {
  JobTable table(std::chrono::milliseconds(200));
  std::string idle, busy;
  ASSERT_FALSE(table.startJob("", false, "/out", &idle));
  ASSERT_FALSE(table.startJob("", false, "/out", &busy));
  std::shared_ptr<job> i, b;
  ASSERT_FALSE(table.getJob(idle, &i));
  ASSERT_FALSE(table.getJob(busy, &b));
  const std::string idleDir = i->dir, busyDir = b->dir;
  i.reset();
  // `b` stands for an add that is still receiving its file when the job
  // expires: the job leaves the table all the same, but its files stay
  // until that add is done with them.
  test::writeFile(busyDir + "/00000.png", "png");

  ASSERT_TRUE(eventually([&] { return table.size() == 0; }));
  std::shared_ptr<job> none;
  EXPECT_EQ(table.getJob(idle, &none).message(), kJobGone);
  EXPECT_EQ(table.getJob(busy, &none).message(), kJobGone);
  EXPECT_TRUE(eventually([&] { return !test::exists(idleDir); }));
  EXPECT_TRUE(b->dropped);
  EXPECT_TRUE(test::exists(busyDir + "/00000.png"));
  b.reset();
  EXPECT_FALSE(test::exists(busyDir));
}

}  // namespace
}  // namespace vellora
