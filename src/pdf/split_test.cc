#include "pdf/split.h"

#include <gtest/gtest.h>

#include <limits>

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
  ASSERT_FALSE(splitPDF(dir / "000.pdf", each.path(), 0, conf(), ctx));
  EXPECT_EQ(test::listFiles(each.path()).size(), 5u);
}

TEST(Extract, WritesSelectedPagesOrAnEmptyFile) {
  TempDir dir;
  test::writeFile(dir / "in.pdf", test::makePDF(6));
  ConvContext ctx = ConvContext::unbounded();
  ASSERT_FALSE(extractPages(dir / "in.pdf", dir / "x.pdf", {"5", "1-3", "!2"}, conf(), ctx));
  EXPECT_EQ(test::qpdfCheckProblems(dir / "x.pdf"), "");
  EXPECT_EQ(test::pageTexts(dir / "x.pdf"), test::pageLabels({1, 3, 5}));

  ASSERT_FALSE(extractPages(dir / "in.pdf", dir / "none.pdf", {"9"}, conf(), ctx));
  EXPECT_EQ(test::readFile(dir / "none.pdf"), "");
}

}  // namespace
}  // namespace vellora
