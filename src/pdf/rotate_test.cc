/*
 * Checks that rotatePDF adds its turn to each selected page's present rotation, inherited or its
 * own, stores the sum on the page, copes with a rotation near the 64-bit limit, and refuses a
 * non-right angle before writing anything.
 */
#include "pdf/rotate.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "pdf/page_list.h"
#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

TEST(Rotate, AddsToThePresentRotationAndStoresItOnThePage) {
  TempDir dir;
  // Every page inherits 90 from the page tree; page 2 has its own 180.
  test::writeFile(dir / "in.pdf", test::editedPDF(4, [](QPDF& q) {
                    q.getRoot().getKey("/Pages").replaceKey("/Rotate",
                                                            QPDFObjectHandle::newInteger(90));
                    QPDFObjectHandle second = q.getAllPages()[1];
                    second.replaceKey("/Rotate", QPDFObjectHandle::newInteger(180));
                  }));
  ConvContext ctx = ConvContext::unbounded();
  // Each case turns the same unchanged in.pdf from 90, 180, 90, 90: -90 becomes a turn of 270, so
  // page 1 reaches 360 and so 0; 450 turns by 90; "12" selects none of four pages, leaving all as
  // they were.
  struct Case {
    int64_t angle;
    std::vector<std::string> tokens;
    std::vector<int> rot;
  } cases[] = {
      {270, {}, {0, 90, 0, 0}},         {90, {"2", "4"}, {90, 270, 90, 180}},
      {-90, {"odd"}, {0, 180, 0, 90}},  {450, {"l"}, {90, 180, 90, 180}},
      {180, {"12"}, {90, 180, 90, 90}},
  };
  for (const auto& c : cases) {
    std::string out = dir / "out.pdf";
    ASSERT_FALSE(rotatePDF(dir / "in.pdf", out, c.angle, c.tokens, conf(), ctx)) << c.angle;
    EXPECT_EQ(test::qpdfCheckProblems(out), "");
    EXPECT_EQ(test::pageRotations(out), c.rot) << c.angle;
    // Stored on each turned page itself, so a copy of the page keeps it.
    QPDF q;
    q.processFile(out.c_str());
    std::vector<QPDFObjectHandle> pages = q.getAllPages();
    std::vector<int> turned;
    for (const auto& t : c.tokens) {
      std::vector<int> sel;
      ASSERT_FALSE(selectPages({t}, 4, &sel));
      turned.insert(turned.end(), sel.begin(), sel.end());
    }
    if (c.tokens.empty()) turned = {1, 2, 3, 4};
    // hasKey looks only at the page dictionary, not the page tree, so pages whose sum came to 0
    // must still carry their own key.
    for (int p : turned) EXPECT_TRUE(pages[p - 1].hasKey("/Rotate")) << p;
  }
  // A present rotation near the largest number a file can hold still adds
  // up: 9223372036854775440 is a multiple of 360.
  test::writeFile(dir / "huge.pdf", test::editedPDF(1, [](QPDF& q) {
                    QPDFObjectHandle page = q.getAllPages()[0];
                    page.replaceKey("/Rotate",
                                    QPDFObjectHandle::newInteger(9223372036854775440LL + 270));
                  }));
  // present % 360 is taken first, giving 270, and 270 + 180 = 450 wraps to 90 without adding
  // anything to the huge value.
  ASSERT_FALSE(rotatePDF(dir / "huge.pdf", dir / "huge-out.pdf", 180, {}, conf(), ctx));
  EXPECT_EQ(test::pageRotations(dir / "huge-out.pdf"), std::vector<int>{90});

  // The angle is refused before the input is opened, so no output file appears.
  EXPECT_TRUE(rotatePDF(dir / "in.pdf", dir / "bad.pdf", 45, {}, conf(), ctx));
  EXPECT_FALSE(test::exists(dir / "bad.pdf"));
}

}  // namespace
}  // namespace vellora
