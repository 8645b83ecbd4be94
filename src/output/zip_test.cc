#include "output/zip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "output/jobs.h"
#include "output/names.h"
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
      {"cut short",
       [](const std::string& p) { test::writeFile(p, test::readFile(p).substr(0, 3)); }},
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

}  // namespace
}  // namespace vellora
