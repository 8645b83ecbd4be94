/*
 * Checks mergePDFs from start to end. Three inputs are joined: a plain two-page file, a three-page
 * file with nested bookmarks and an encrypted one-page file. The result is then checked through
 * the qpdf command line for structural problems, page order, encryption and its outline tree.
 */
#include "pdf/merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

TEST(Merge, JoinsInOrderWithOneBookmarkPerInput) {
  TempDir dir;
  test::writeFile(dir / "a.pdf", test::makePDF(2));
  test::writeFile(dir / "b.pdf", test::bookmarkedPDF(3));
  test::writeFile(dir / "c.pdf", test::encryptedPDF(test::makePDF(1), "", "owner"));
  ConvContext ctx = ConvContext::unbounded();
  std::string out = dir / "merged.pdf";
  ASSERT_FALSE(mergePDFs({dir / "a.pdf", dir / "b.pdf", dir / "c.pdf"},
                         {"report", "Annex \u00e9", "c"}, out, conf(), ctx));
  EXPECT_EQ(test::qpdfCheckProblems(out), "");
  // Pages follow the inputs in order: a's 2 pages, then b's 3, then c's 1, six in all.
  EXPECT_EQ(test::pageTexts(out), test::pageLabels({1, 2, 1, 2, 3, 1}));
  EXPECT_EQ(test::runCommand({"qpdf", "--show-encryption", out}).out.find("not encrypted") !=
                std::string::npos,
            true);

  test::CommandResult r = test::runCommand({"qpdf", "--json=2", "--json-key=outlines", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto outlines = nlohmann::json::parse(r.out)["outlines"];
  ASSERT_EQ(outlines.size(), 3u);
  std::vector<std::pair<std::string, int>> top;
  // Each top-level bookmark opens its input's first page in the result: a at 1, b after a's 2
  // pages at 3, c after b's 3 pages at 6.
  for (auto& o : outlines) top.emplace_back(o["title"], o["destpageposfrom1"]);
  EXPECT_EQ(top, (std::vector<std::pair<std::string, int>>{
                     {"report", 1}, {"Annex \u00e9", 3}, {"c", 6}}));
  EXPECT_TRUE(outlines[0]["kids"].empty());
  auto& kids = outlines[1]["kids"];
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]["title"], "Chapter 1");
  // b's own bookmarks move by the two pages placed before b, so page 1 of b lands on 3.
  EXPECT_EQ(kids[0]["destpageposfrom1"], 3);
  ASSERT_EQ(kids[0]["kids"].size(), 1u);
  EXPECT_EQ(kids[0]["kids"][0]["title"], "Section 1.1");
  EXPECT_EQ(kids[0]["kids"][0]["destpageposfrom1"], 4);
  EXPECT_EQ(kids[1]["title"], "Chapter 2");
  EXPECT_EQ(kids[1]["destpageposfrom1"], 5);
}

}  // namespace
}  // namespace vellora
