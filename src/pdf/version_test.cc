/*
 * Runs relaxPDFVersion over a table of header cases, checking both the resulting bytes and whether
 * the file was written at all.
 */
#include "pdf/version.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vellora {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(RelaxPDFVersionTest, Table) {
  std::string pad200(200, 'x');
  // 1017 bytes of padding put the seven-byte marker at offsets 1017 to 1023, so its digit falls at
  // 1024, just past the bytes read.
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
    test::setModifiedTime(path, 1000);
    EXPECT_FALSE(relaxPDFVersion(path)) << c.name;
    EXPECT_EQ(readFile(path), c.after) << c.name;
    // The modification time must stay at 1000 exactly when the content is expected unchanged, so
    // no untouched case may write.
    EXPECT_EQ(test::modifiedTime(path) == 1000, c.before == c.after) << c.name;
  }
  // A file that cannot be opened gives an error.
  EXPECT_TRUE(relaxPDFVersion(dir / "missing.pdf"));
}

}  // namespace
}  // namespace vellora
