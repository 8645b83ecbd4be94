#include "pdf/optimize.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

TEST(Optimize, MergesDuplicatesLosslessly) {
  TempDir dir;
  std::string in = dir / "in.pdf";
  test::writeFile(in, test::duplicatesPDF(6));
  ConvContext ctx = ConvContext::unbounded();
  std::string out = dir / "out.pdf";
  ASSERT_FALSE(optimizePDF(in, out, conf(), ctx));
  EXPECT_EQ(test::qpdfCheckProblems(out), "");
  EXPECT_EQ(test::pageTexts(out), test::pageTexts(in));
  EXPECT_LT(test::readFile(out).size() * 4, test::readFile(in).size());

  // One image of each kind and one font remain; the JPEG keeps its bytes
  // and the grey image its pixels.
  QPDF q;
  q.processFile(out.c_str());
  int grey = 0, jpeg = 0, fonts = 0;
  for (auto& o : q.getAllObjects()) {
    if (o.isDictionary() && o.getKey("/Type").isNameAndEquals("/Font")) ++fonts;
    if (!o.isStream() || !o.getDict().getKey("/Subtype").isNameAndEquals("/Image")) continue;
    if (o.getDict().getKey("/Filter").isNameAndEquals("/DCTDecode")) {
      ++jpeg;
      auto raw = o.getRawStreamData();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()),
                test::jpegBytes(64, 48));
    } else {
      ++grey;
      auto data = o.getStreamData(qpdf_dl_generalized);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
                test::noiseBytes(120 * 100));
    }
  }
  EXPECT_EQ(grey, 1);
  EXPECT_EQ(jpeg, 1);
  EXPECT_EQ(fonts, 1);
  for (QPDFObjectHandle page : q.getAllPages()) {
    auto xo = page.getKey("/Resources").getKey("/XObject");
    EXPECT_TRUE(xo.getKey("/Im0").isStream() && xo.getKey("/Im1").isStream());
  }
}

}  // namespace
}  // namespace vellora
