/*
 * Checks splitPDF's chunk names and page contents, spans of zero, past the end or the largest
 * int64, the two-writer path on a long document including a deadline reached mid-split, and
 * extractPages' ascending selection and empty-file result.
 */
#include "pdf/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "pdf/pages.h"
#include "pdf_fixtures.h"
#include "platform/files.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

TEST(Split, WritesChunksNamedByRange) {
  TempDir dir;
  test::writeFile(dir / "000.pdf", test::makePDF(5));
  std::string chunks = dir / "split0";
  ASSERT_EQ(makeFolder(chunks, false), 0);
  ConvContext ctx = ConvContext::unbounded();
  ASSERT_FALSE(splitPDF(dir / "000.pdf", chunks, 2, conf(), ctx));
  EXPECT_EQ(test::listFiles(chunks),
            (std::vector<std::string>{"000_1-2.pdf", "000_3-4.pdf", "000_5.pdf"}));
  EXPECT_EQ(test::pageTexts(chunks + "/000_3-4.pdf"), test::pageLabels({3, 4}));
  EXPECT_EQ(test::pageTexts(chunks + "/000_5.pdf"), test::pageLabels({5}));
  EXPECT_EQ(test::qpdfCheckProblems(chunks + "/000_1-2.pdf"), "");

  // A span past the end gives one chunk, however large it is; a span below
  // 1 counts as 1.
  for (int64_t span : {int64_t{7}, std::numeric_limits<int64_t>::max()}) {
    TempDir one;
    ASSERT_FALSE(splitPDF(dir / "000.pdf", one.path(), span, conf(), ctx)) << span;
    EXPECT_EQ(test::listFiles(one.path()), std::vector<std::string>{"000_1-5.pdf"}) << span;
  }
  TempDir each;
  // A span of 0 counts as 1, so each of the five pages becomes its own chunk.
  ASSERT_FALSE(splitPDF(dir / "000.pdf", each.path(), 0, conf(), ctx));
  EXPECT_EQ(test::listFiles(each.path()).size(), 5u);
}

TEST(Split, ManyChunksAreWrittenByTwoWritersEachOnceAndInFull) {
  TempDir dir;
  // 41 pages by 2 give 21 chunks, at least kTwoWritersFrom, so half is 10 and a second thread
  // writes chunks 10 to 20, pages 21 to 41.
  test::writeFile(dir / "000.pdf", test::makePDF(41));
  ConvContext ctx = ConvContext::unbounded();
  std::vector<std::string> told;
  ASSERT_FALSE(splitPDF(dir / "000.pdf", dir.path(), 2, conf(), ctx,
                        [&](const std::string& path) { told.push_back(fileName(path)); }));
  std::vector<std::string> expected;
  for (int lo = 1; lo <= 41; lo += 2)
    expected.push_back(lo == 41 ? "000_41.pdf" : format("000_%d-%d.pdf", lo, lo + 1));
  // The two writers report in no fixed order, so only the sorted lists are compared.
  std::sort(told.begin(), told.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(told, expected);
  for (int lo = 1; lo <= 41; lo += 2) {
    const std::string chunk = dir / (lo == 41 ? "000_41.pdf" : format("000_%d-%d.pdf", lo, lo + 1));
    EXPECT_EQ(test::pageTexts(chunk),
              lo == 41 ? test::pageLabels({41}) : test::pageLabels({lo, lo + 1}))
        << chunk;
  }
  // 000_21-22.pdf is the first chunk of the second writer, which reads the file separately.
  EXPECT_EQ(test::qpdfCheckProblems(dir / "000_21-22.pdf"), "");

  // A deadline met by either writer ends the split with its error.
  for (int64_t checks : {int64_t{3}, int64_t{30}}) {
    TempDir cut;
    ConvContext ending = ConvContext::endingAfterChecks(checks);
    // A span of 1 gives 41 chunks, so both writers run while the allowed checks run out.
    Error err = splitPDF(dir / "000.pdf", cut.path(), 1, conf(), ending);
    ASSERT_TRUE(err) << checks;
    EXPECT_EQ(err.kind(), ErrorKind::kDeadline) << checks;
  }
}

TEST(Extract, WritesSelectedPagesOrAnEmptyFile) {
  TempDir dir;
  test::writeFile(dir / "in.pdf", test::makePDF(6));
  ConvContext ctx = ConvContext::unbounded();
  // 5 and 1-3 select four pages, !2 takes page 2 back out, and the result comes in ascending
  // order, not token order.
  ASSERT_FALSE(extractPages(dir / "in.pdf", dir / "x.pdf", {"5", "1-3", "!2"}, conf(), ctx));
  EXPECT_EQ(test::qpdfCheckProblems(dir / "x.pdf"), "");
  EXPECT_EQ(test::pageTexts(dir / "x.pdf"), test::pageLabels({1, 3, 5}));

  // Page 9 lies beyond the six pages, so nothing is selected and an empty file is written without
  // an error.
  ASSERT_FALSE(extractPages(dir / "in.pdf", dir / "none.pdf", {"9"}, conf(), ctx));
  EXPECT_EQ(test::readFile(dir / "none.pdf"), "");
}

}  // namespace
}  // namespace vellora
