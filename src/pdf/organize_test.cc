#include "pdf/organize.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

// The page numbers (as their texts read "Page N") of the PDF at `path`.
std::vector<std::string> texts(const std::string& path) { return test::pageTexts(path); }

Error organize(const std::vector<std::string>& paths, const std::vector<PlacedPage>& plan,
               const std::string& out) {
  std::vector<std::string> names;
  for (size_t i = 0; i < paths.size(); ++i) names.push_back(std::string(1, char('a' + i)) + ".pdf");
  return organizePDF(paths, names, plan, out, conf(), ConvContext::unbounded());
}

// Pages put in order, repeated, left out and turned, from one file or two,
// read back by poppler.
TEST(Organize, PagesInThePlansOrderTurnedAsAsked) {
  TempDir dir;
  const std::string a = dir / "a.pdf", b = dir / "b.pdf";
  // Page 2 turned by its own /Rotate, the others by the page tree's.
  test::writeFile(
      a, test::editedPDF(3, [](QPDF& q) {
        auto pages = QPDFPageDocumentHelper(q).getAllPages();
        q.getRoot().getKey("/Pages").replaceKey("/Rotate", QPDFObjectHandle::newInteger(180));
        pages[1].getObjectHandle().replaceKey("/Rotate", QPDFObjectHandle::newInteger(90));
      }));
  test::writeFile(b, test::makePDF(6));
  struct Case {
    const char* name;
    std::vector<PlacedPage> plan;
    std::vector<std::string> texts;
    std::vector<int> rotations;
  };
  const std::vector<Case> cases = {
      {"reversed", {{0, 3}, {0, 2}, {0, 1}}, test::pageLabels({3, 2, 1}), {180, 90, 180}},
      {"repeated and left out", {{0, 2}, {0, 2}, {1, 5}}, test::pageLabels({2, 2, 5}), {90, 90, 0}},
      {"turned",
       {{0, 1, 90}, {0, 2, -90}, {0, 3, 450}, {1, 1, -270}, {1, 2, 720}},
       test::pageLabels({1, 2, 3, 1, 2}),
       {270, 0, 270, 90, 0}},
      {"interleaved",
       {{1, 4}, {0, 1}, {1, 5}, {0, 2}},
       test::pageLabels({4, 1, 5, 2}),
       {0, 180, 0, 90}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "out.pdf";
    ASSERT_FALSE(organize({a, b}, c.plan, out));
    EXPECT_EQ(test::qpdfCheckProblems(out), "");
    EXPECT_EQ(texts(out), c.texts);
    EXPECT_EQ(test::pageRotations(out), c.rotations);
  }
}

// Bookmarks and links follow their pages to the first place they appear;
// those of pages left out go, and so does what only those pages drew.
TEST(Organize, BookmarksLinksAndContentGoWithThePages) {
  TempDir dir;
  const std::string in = dir / "in.pdf";
  const std::string noise = test::noiseBytes(200 * 200);
  test::writeFile(
      in, test::editPDF(test::bookmarkedPDF(4), [&](QPDF& q) {
        auto pages = QPDFPageDocumentHelper(q).getAllPages();
        // Page 1 links to page 4 and to page 3; page 3 alone draws a picture.
        QPDFObjectHandle toFour = q.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] /Border [0 0 0] >>"));
        toFour.replaceKey("/Dest", QPDFObjectHandle::newArray({pages[3].getObjectHandle(),
                                                               QPDFObjectHandle::newName("/Fit")}));
        QPDFObjectHandle toThree = q.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Annot /Subtype /Link /Rect [60 0 110 50] /Border [0 0 0] >>"));
        toThree.replaceKey("/Dest",
                           QPDFObjectHandle::newArray(
                               {pages[2].getObjectHandle(), QPDFObjectHandle::newName("/Fit")}));
        pages[0].getObjectHandle().replaceKey("/Annots",
                                              QPDFObjectHandle::newArray({toFour, toThree}));
        QPDFObjectHandle img =
            test::streamWith(q, noise,
                             "<< /Type /XObject /Subtype /Image /Width 200 /Height 200 "
                             "/ColorSpace /DeviceGray /BitsPerComponent 8 >>");
        QPDFObjectHandle xo = QPDFObjectHandle::newDictionary();
        xo.replaceKey("/Im", img);
        pages[2].getObjectHandle().getKey("/Resources").replaceKey("/XObject", xo);
        pages[2].addPageContents(QPDFObjectHandle::newStream(&q, "q 200 0 0 200 50 50 cm /Im Do Q"),
                                 false);
      }));
  // Chapter 1 (page 1) holds Section 1.1 (page 2); Chapter 2 is page 4.
  const std::string out = dir / "out.pdf";
  ASSERT_FALSE(organize({in}, {{0, 4}, {0, 1}, {0, 2}, {0, 4}}, out));
  EXPECT_EQ(texts(out), test::pageLabels({4, 1, 2, 4}));
  QPDF q;
  q.processFile(out.c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  auto positionOf = [&](QPDFObjectHandle page) {
    for (size_t i = 0; i < pages.size(); ++i)
      if (pages[i].getObjectHandle().getObjGen() == page.getObjGen()) return int(i) + 1;
    return 0;
  };
  // Bookmarks: the outline's items with the page they open.
  std::vector<std::pair<std::string, int>> marks;
  std::function<void(QPDFObjectHandle)> walk = [&](QPDFObjectHandle item) {
    for (; item.isDictionary(); item = item.getKey("/Next")) {
      marks.emplace_back(item.getKey("/Title").getUTF8Value(),
                         positionOf(item.getKey("/Dest").getArrayItem(0)));
      walk(item.getKey("/First"));
    }
  };
  walk(q.getRoot().getKey("/Outlines").getKey("/First"));
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, int>>{
                       {"Chapter 1", 2}, {"Section 1.1", 3}, {"Chapter 2", 1}}));
  // Page 1, now second, keeps its link to page 4 (now first); its link to
  // page 3, which is gone, aims nowhere.
  QPDFObjectHandle annots = pages[1].getObjectHandle().getKey("/Annots");
  ASSERT_EQ(annots.getArrayNItems(), 2);
  EXPECT_EQ(positionOf(annots.getArrayItem(0).getKey("/Dest").getArrayItem(0)), 1);
  EXPECT_EQ(positionOf(annots.getArrayItem(1).getKey("/Dest").getArrayItem(0)), 0);
  // Page 3's picture is not in the file.
  for (auto& o : q.getAllObjects())
    EXPECT_FALSE(o.isStream() && o.getDict().getKey("/Subtype").isNameAndEquals("/Image"));

  // A removed first chapter hands its place to its section.
  ASSERT_FALSE(organize({in}, {{0, 2}, {0, 4}}, out));
  QPDF again;
  again.processFile(out.c_str());
  pages = QPDFPageDocumentHelper(again).getAllPages();
  marks.clear();
  walk(again.getRoot().getKey("/Outlines").getKey("/First"));
  EXPECT_EQ(marks,
            (std::vector<std::pair<std::string, int>>{{"Section 1.1", 1}, {"Chapter 2", 2}}));
}

TEST(Organize, APageBeyondTheEndWritesNothing) {
  TempDir dir;
  const std::string a = dir / "a.pdf", b = dir / "b.pdf";
  test::writeFile(a, test::makePDF(3));
  test::writeFile(b, test::makePDF(2));
  Error e = organize({a, b}, {{0, 3}, {1, 3}}, dir / "out.pdf");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "\"b.pdf\" has no page 3");
  EXPECT_FALSE(test::exists(dir / "out.pdf"));
}

}  // namespace
}  // namespace vellora
