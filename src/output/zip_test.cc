/*
 * Builds archives with buildZip and with the zipArchive and addToZip pair, then reads them back
 * with the test's own reader, with libzip under its consistency check, and with Info-ZIP's unzip.
 * The first test holds entry order, the per-extension choice between storing and Deflate, the
 * UTF-8 flag and every entry's bytes. The others make one step fail and require that no archive
 * file is left and the inputs stay as they were.
 */
#include "output/zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "output/jobs.h"
#include "output/names.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

// Bytes that no compressor can shrink, the same on every run.
std::string noise(size_t n) {
  // A fixed seed gives the same bytes on every run; each char keeps the low 8 bits of a 32-bit
  // draw.
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Each entry's name, method and bytes as libzip reads the archive back
// after its consistency check.
std::vector<test::ZipEntry> readWithLibzip(const std::string& path) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on open; a failure throws with
  // libzip's error code.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) throw std::runtime_error("zip_open failed with " + std::to_string(code));
  std::vector<test::ZipEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); i++) {
    zip_stat_t st;
    zip_file_t* f = nullptr;
    std::string data;
    // An entry that cannot be statted or opened keeps empty data, and a short read clears it, so
    // its comparison against the job's bytes fails.
    if (zip_stat_index(z, i, 0, &st) == 0 && (f = zip_fopen_index(z, i, 0))) {
      data.resize(st.size);
      zip_int64_t got = zip_fread(f, data.data(), st.size);
      zip_fclose(f);
      if (got != static_cast<zip_int64_t>(st.size)) data.clear();
    }
    // The `false` fills the UTF-8 flag, which libzip's reading here does not report and the test
    // does not compare.
    out.push_back({st.name, static_cast<int>(st.comp_method), false, data});
  }
  zip_discard(z);
  return out;
}

TEST(BuildZipTest, EntriesInJobOrderStoredOrDeflatedByKindWithUtf8FlagOnlyWhereNeeded) {
  TempDir dir;
  // The ZIP method numbers: 0 keeps the bytes as they are, 8 is Deflate.
  constexpr int kStore = 0, kDeflate = 8;
  const struct {
    std::string name;
    std::string data;
    int method;
  } files[] = {
      {"zeta.txt", "last letter first\n", kDeflate},
      {"r\xC3\xA9sum\xC3\xA9.txt", std::string(5000, 'e'), kDeflate},
      // The extension decides: a picture is stored even when it would shrink.
      {"\xE6\x97\xA5\xE6\x9C\xAC (2).png",
       std::string("\x89PNG\r\n\x1a\n") + std::string(4000, 'p'), kStore},
      {"photo.JPG", noise(70000), kStore},
      {"page.jpeg", noise(3000), kStore},
      {"old.tar.gz", noise(500), kStore},
      {"letter.pdf", "%PDF-1.7\n" + std::string(3000, ' ') + "%%EOF\n", kDeflate},
      {"png", std::string(2000, 'n'), kDeflate},  // no extension at all
      {"A.txt", "upper", kDeflate},
      {"a.txt", "lower", kDeflate},
  };
  std::vector<jobFile> job;
  for (size_t i = 0; i < std::size(files); i++) {
    // Stored files are named only by index, e.g. "00003.bin", so the method can follow only from
    // the entry name.
    std::string stored = dir / format("%05zu.bin", i);
    test::writeFile(stored, files[i].data);
    job.push_back({stored, files[i].name});
  }
  ASSERT_FALSE(buildZip(dir / "bundle.zip", job));

  auto entries = test::readZip(dir / "bundle.zip");
  auto viaLibzip = readWithLibzip(dir / "bundle.zip");
  ASSERT_EQ(entries.size(), std::size(files));
  ASSERT_EQ(viaLibzip.size(), std::size(files));
  for (size_t i = 0; i < std::size(files); i++) {
    const auto& f = files[i];
    // The UTF-8 flag is expected exactly when a name has a byte of 0x80 or above; all-ASCII names
    // such as "zeta.txt" go without it.
    bool ascii = std::all_of(f.name.begin(), f.name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(entries[i].name, f.name);
    EXPECT_EQ(entries[i].method, f.method) << f.name;
    EXPECT_EQ(entries[i].utf8, !ascii) << f.name;
    EXPECT_EQ(entries[i].data, f.data) << f.name;
    EXPECT_EQ(viaLibzip[i].name, f.name);
    EXPECT_EQ(viaLibzip[i].method, f.method) << f.name;
    EXPECT_EQ(viaLibzip[i].data, f.data) << f.name;
  }
  // Info-ZIP's own test of every entry's CRC, stored and deflated alike.
  auto unzip = test::runCommand({"unzip", "-t", dir / "bundle.zip"});
  EXPECT_EQ(unzip.exitCode, 0) << unzip.out << unzip.err;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  // libzip's temporary file is gone; the inputs are untouched.
  auto left = test::listFiles(dir.path());
  // Ten inputs plus bundle.zip make eleven: libzip's temporary file is gone.
  EXPECT_EQ(left.size(), std::size(files) + 1);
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
  // Each case fails with a message starting with `wantPrefix` and leaves only the two inputs:
  // "empty" is refused at add, "gone" when add opens it, and the missing folder at create.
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
  // "second file" is 11 bytes when added; cutting it to 3 ends the read early and growing it to
  // 100 reads past 11, so close fails either way.
  for (const auto& c : cases) {
    // Rewritten each round because the previous case changed "two".
    test::writeFile(dir / "one", "first file");
    test::writeFile(dir / "two", "second file");
    zipArchive archive;
    ASSERT_FALSE(archive.create(dir / "bundle.zip"));
    ASSERT_FALSE(addToZip(archive, dir / "one", "one.txt"));
    ASSERT_FALSE(addToZip(archive, dir / "two", "two.txt"));
    c.change(dir / "two");
    Error err = archive.close();
    // The message names the entry rather than its stored file, and the archive is removed.
    EXPECT_EQ(err.message(), "two.txt was only partly written") << c.what;
    EXPECT_FALSE(test::exists(dir / "bundle.zip")) << c.what;
    EXPECT_EQ(test::listFiles(dir.path()), (std::vector<std::string>{"one", "two"})) << c.what;
  }
}

}  // namespace
}  // namespace vellora
