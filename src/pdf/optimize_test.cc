/*
 * Tests optimizePDF on generated inputs. The first input repeats images and a font; it must shrink
 * at least fourfold and keep its text, its JPEG bytes and its grey pixels, with one object of each
 * kind left. The second input has three images with the same dictionary and length; true copies
 * must become one object, while an image that differs only in its last byte must stay separate.
 */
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
  // The output must be under a quarter of the input's size: out * 4 < in.
  EXPECT_LT(test::readFile(out).size() * 4, test::readFile(in).size());

  // One image of each kind and one font remain; the JPEG keeps its bytes
  // and the grey image its pixels.
  QPDF q;
  // The result is reopened to count the objects that deduplication left.
  q.processFile(out.c_str());
  int grey = 0, jpeg = 0, fonts = 0;
  for (auto& o : q.getAllObjects()) {
    if (o.isDictionary() && o.getKey("/Type").isNameAndEquals("/Font")) ++fonts;
    if (!o.isStream() || !o.getDict().getKey("/Subtype").isNameAndEquals("/Image")) continue;
    // JPEG data is compared raw because generalised decoding leaves DCT data as it is. The grey
    // image is compared after decoding, because its Flate data may be recompressed.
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
  // Every page still names both images as streams: references to merged copies are pointed at the
  // kept object, not dropped.
  for (QPDFObjectHandle page : q.getAllPages()) {
    auto xo = page.getKey("/Resources").getKey("/XObject");
    EXPECT_TRUE(xo.getKey("/Im0").isStream() && xo.getKey("/Im1").isStream());
  }
}

TEST(Optimize, KeepsStreamsThatDifferOnlyInTheirLastByte) {
  // Three pages, each drawing an image of the same dictionary and length:
  // the first and third are the same bytes, the second differs in its last
  // byte only, far past the first run the library reads.
  std::string data = test::noiseBytes(200 * 100);
  std::string last = data;
  // Flipping the low bit changes the last byte but not the length, so the dictionaries and sizes
  // agree and only the data differs.
  last.back() = static_cast<char>(last.back() ^ 1);
  const std::vector<std::string> images = {data, last, data};
  TempDir dir;
  std::string in = dir / "in.pdf";
  test::writeFile(in, test::editedPDF(3, [&](QPDF& q) {
    std::vector<QPDFObjectHandle> pages = q.getAllPages();
    for (size_t i = 0; i < pages.size(); ++i) {
      // Each page gets its own stream object, so the input holds three image objects, two of them
      // byte-identical.
      QPDFObjectHandle image = QPDFObjectHandle::newStream(&q, images[i]);
      image.replaceDict(QPDFObjectHandle::parse(
          "<< /Type /XObject /Subtype /Image /Width 200 /Height 100 /ColorSpace /DeviceGray "
          "/BitsPerComponent 8 >>"));
      pages[i].replaceKey("/Resources",
                          QPDFObjectHandle::parse("<< /XObject << >> >>"));
      pages[i].getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image);
      // The content stream draws /Im0 so that removeUnreferencedResources keeps the image.
      QPDFObjectHandle draw = QPDFObjectHandle::newStream(&q, "q 200 0 0 100 0 0 cm /Im0 Do Q");
      pages[i].replaceKey("/Contents", draw);
    }
  }));
  ConvContext ctx = ConvContext::unbounded();
  std::string out = dir / "out.pdf";
  ASSERT_FALSE(optimizePDF(in, out, conf(), ctx));
  EXPECT_EQ(test::qpdfCheckProblems(out), "");

  QPDF q;
  q.processFile(out.c_str());
  std::vector<QPDFObjGen> drawn;
  std::vector<std::string> bytes;
  for (QPDFObjectHandle page : q.getAllPages()) {
    QPDFObjectHandle image = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
    drawn.push_back(image.getObjGen());
    // The decoded bytes are compared because the writer may compress the unfiltered image data.
    auto decoded = image.getStreamData(qpdf_dl_generalized);
    bytes.emplace_back(reinterpret_cast<const char*>(decoded->getBuffer()), decoded->getSize());
  }
  EXPECT_EQ(bytes, images);
  ASSERT_EQ(drawn.size(), 3u);
  // After the merge, pages 1 and 3 share one image object while page 2 keeps its own.
  EXPECT_EQ(drawn[0], drawn[2]);
  EXPECT_NE(drawn[0], drawn[1]);
}

}  // namespace
}  // namespace vellora
