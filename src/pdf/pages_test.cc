// Pages copied out of one document into another: in the order asked for,
// each keeping what it inherited from the page tree it leaves behind.
#include "pdf/pages.h"

#include <gtest/gtest.h>

#include "pdf/qpdf_edge.h"
#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

// Three pages take their rotation and media box from the tree only; pages 3 and 1 are copied, in
// that order, into an empty document.
TEST(CopyPages, SelectedPagesKeepWhatTheyInheritedInTheOrderAsked) {
  TempDir dir;
  // The rotation and the page size are the page tree's, not the pages' own.
  test::writeFile(dir / "in.pdf", test::editedPDF(3, [](QPDF& q) {
                    QPDFObjectHandle tree = q.getRoot().getKey("/Pages");
                    tree.replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
                    tree.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 700 900]"));
                    for (QPDFObjectHandle page : q.getAllPages()) {
                      page.removeKey("/Rotate");
                      page.removeKey("/MediaBox");
                    }
                  }));
  QPDF src;
  src.processFile((dir / "in.pdf").c_str());
  // Called before copying, so the tree's keys are already on each page when it is copied.
  std::vector<QPDFPageObjectHelper> pages = copyablePages(src);
  ASSERT_EQ(pages.size(), 3u);

  QPDF dst;
  dst.emptyPDF();
  const std::vector<int> reversed = {3, 1};
  std::map<QPDFObjGen, QPDFObjectHandle> pageMap;
  // Starts null, so copyPages stores the first copy it makes.
  QPDFObjectHandle first = QPDFObjectHandle::newNull();
  ConvContext ctx = ConvContext::unbounded();
  // {3, 1} copies pages[2] first, so pageMap pairs pages[2] with copies[0] and pages[0] with
  // copies[1].
  copyPages(pages, dst, &reversed, ctx, &pageMap, &first);

  std::vector<QPDFPageObjectHelper> copies = QPDFPageDocumentHelper(dst).getAllPages();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(first.getObjGen(), copies[0].getObjectHandle().getObjGen());
  ASSERT_EQ(pageMap.size(), 2u);
  EXPECT_EQ(pageMap[pages[2].getObjectHandle().getObjGen()].getObjGen(),
            copies[0].getObjectHandle().getObjGen());
  EXPECT_EQ(pageMap[pages[0].getObjectHandle().getObjGen()].getObjGen(),
            copies[1].getObjectHandle().getObjGen());

  const std::string out = dir / "out.pdf";
  ASSERT_FALSE(guarded([&] { writeTo(dst, out, ctx); }));
  EXPECT_EQ(test::pageTexts(out), test::pageLabels({3, 1}));
  // Both stay 90, and both keep 700 by 900 below, although the destination never had the source's
  // page tree.
  EXPECT_EQ(test::pageRotations(out), (std::vector<int>{90, 90}));
  QPDF written;
  written.processFile(out.c_str());
  for (QPDFObjectHandle page : written.getAllPages())
    EXPECT_EQ(page.getKey("/MediaBox").unparseResolved(), "[ 0 0 700 900 ]");
}

TEST(SelectedOrAll, NoTokensSelectEveryPageElseTheirSelectionInOrder) {
  // No tokens select 1 to count, so a count of 0 selects nothing.
  EXPECT_EQ(selectedOrAll({}, 3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(selectedOrAll({}, 0), std::vector<int>{});
  // The result is in page order, not token order: {"3", "1"} gives {1, 3}.
  EXPECT_EQ(selectedOrAll({"3", "1"}, 3), (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace vellora
