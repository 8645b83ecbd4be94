#include "pdf/image_import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <sstream>

#include "image_fixtures.h"
#include "images/header.h"
#include "pdf_fixtures.h"
#include "failing_new.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::magick;
using test::Pixels;
using test::readFile;
using test::readPng;
using test::runCommand;
using test::TempDir;
using test::writeFile;

// An APP1 segment holding only an EXIF orientation tag.
std::string exifSegment(int orientation, bool little) {
  auto u16 = [&](int v) {
    return little ? std::string{char(v & 0xFF), char(v >> 8)}
                  : std::string{char(v >> 8), char(v & 0xFF)};
  };
  auto u32 = [&](int v) { return little ? u16(v) + u16(0) : u16(0) + u16(v); };
  std::string tiff = (little ? std::string("II") : std::string("MM")) + u16(42) + u32(8) + u16(1) +
                     u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0) + u32(0);
  std::string data = std::string("Exif\0\0", 6) + tiff;
  size_t len = data.size() + 2;
  return std::string("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + data;
}

std::string withExif(const std::string& jpeg, int orientation) {
  return jpeg.substr(0, 2) + exifSegment(orientation, orientation % 2 == 1) + jpeg.substr(2);
}

struct PageFacts {
  double box[4] = {};
  std::string content;     // the decoded content stream
  QPDFObjectHandle image;  // /Im0
};

std::vector<PageFacts> readPages(QPDF& q, const std::string& path) {
  q.processFile(path.c_str());
  std::vector<PageFacts> out;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    PageFacts f;
    auto box = page.getObjectHandle().getKey("/MediaBox");
    for (int i = 0; i < 4; i++) f.box[i] = box.getArrayItem(i).getNumericValue();
    auto data = page.getObjectHandle().getKey("/Contents").getStreamData();
    f.content.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    f.image = page.getImages()["/Im0"];
    out.push_back(f);
  }
  return out;
}

// The six numbers of the content stream's "cm".
std::vector<double> placement(const std::string& content) {
  std::istringstream in(content);
  std::string q;
  std::vector<double> m(6);
  in >> q;
  for (double& v : m) in >> v;
  return m;
}

// The image data of a PNG: its IDAT chunks' contents, joined.
std::string idatData(const std::string& png) {
  std::string out;
  for (size_t at = 8; at + 12 <= png.size();) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
    uint32_t len = (b(at) << 24) | (b(at + 1) << 16) | (b(at + 2) << 8) | b(at + 3);
    if (png.compare(at + 4, 4, "IDAT") == 0) out += png.substr(at + 8, len);
    at += 12 + size_t{len};
  }
  return out;
}

std::string rawStream(QPDFObjectHandle stream) {
  auto data = stream.getRawStreamData();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// Page `n` (from 1) rendered by poppler at one pixel per point.
Pixels render(const TempDir& dir, const std::string& pdf, int n) {
  std::string prefix = dir / ("page" + std::to_string(n));
  auto r = runCommand({"pdftoppm", "-r", "72", "-f", std::to_string(n), "-l", std::to_string(n),
                       "-singlefile", "-png", pdf, prefix});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return readPng(prefix + ".png");
}

// Mean and largest difference of two pictures of one size, over RGB.
void compare(const Pixels& a, const Pixels& b, double* mean, int* worst) {
  *mean = 1e9;
  *worst = 255;
  if (a.w != b.w || a.h != b.h) return;
  double sum = 0;
  int big = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4)
    for (int c = 0; c < 3; c++) {
      int d = std::abs(int{a.rgba[i + c]} - int{b.rgba[i + c]});
      sum += d;
      big = std::max(big, d);
    }
  *mean = sum / (a.rgba.size() / 4 * 3);
  *worst = big;
}

TEST(ImportImages, EmbedsEveryKindLosslessly) {
  TempDir dir;
  // A photo-like picture: gradients with a little noise, so predictors,
  // sample order and bit depth all matter.
  magick({"-size", "64x48", "gradient:#ff8000-#0040c0", "-attenuate", "0.3", "+noise", "Gaussian",
          dir / "photo.png"});
  magick({"-size", "64x48", "xc:none", "-fill", "#ff000080", "-draw", "circle 32,24 32,4", "-fill",
          "#00ff00", "-draw", "rectangle 0,0 10,10", "-attenuate", "0.2", "+noise", "Gaussian",
          dir / "shape.png"});
  struct Case {
    const char* file;
    std::vector<std::string> magickArgs;  // made from photo.png unless the source is named
    const char* space;                    // expected colour space (name), "" for an array
    int bits;
    bool passthrough;  // stream bytes are the file's (JPEG) or its IDAT data (PNG)
    bool mask;
    double rendered;  // mean difference allowed between the rendered page and the file
  } cases[] = {
      {"grey.jpg", {"-colorspace", "Gray"}, "/DeviceGray", 8, true, false, 8},
      {"rgb.jpg", {"-quality", "92"}, "/DeviceRGB", 8, true, false, 8},
      {"cmyk.jpg", {"-colorspace", "CMYK"}, "/DeviceCMYK", 8, true, false, 25},
      {"progressive.jpg", {"-interlace", "JPEG"}, "/DeviceRGB", 8, true, false, 8},
      {"grey.png",
       {"-colorspace", "Gray", "-depth", "8", "-define", "png:color-type=0"},
       "/DeviceGray",
       8,
       true,
       false,
       8},
      {"grey4.png", {"-colorspace", "Gray", "-depth", "4"}, "/DeviceGray", 4, true, false, 8},
      {"rgb.png", {"PNG24:"}, "/DeviceRGB", 8, true, false, 8},
      {"palette.png", {"-colors", "50", "PNG8:"}, "", 8, true, false, 8},
      {"deep.png", {"-depth", "16", "PNG48:"}, "/DeviceRGB", 16, true, false, 8},
      {"interlaced.png", {"-interlace", "PNG", "PNG24:"}, "/DeviceRGB", 8, false, false, 8},
      {"alpha.png", {"shape.png", "PNG32:"}, "/DeviceRGB", 8, false, true, 8},
      {"deepalpha.png", {"shape.png", "PNG64:"}, "/DeviceRGB", 16, false, true, 8},
      {"opaque32.png", {"PNG32:"}, "/DeviceRGB", 8, false, false, 8},
  };
  std::vector<std::string> paths, names;
  for (auto& c : cases) {
    std::vector<std::string> args{dir / "photo.png"};
    auto extra = c.magickArgs;
    if (!extra.empty() && extra[0] == "shape.png") {
      args[0] = dir / "shape.png";
      extra.erase(extra.begin());
    }
    std::string prefix;
    if (!extra.empty() && extra.back().back() == ':') {
      prefix = extra.back();
      extra.pop_back();
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(prefix + dir / c.file);
    magick(args);
    paths.push_back(dir / c.file);
    names.push_back(c.file);
  }
  std::string pdf = dir / "images.pdf";
  Error err = importImages(paths, names, pdf, PageSetup::kFit, ConvContext::unbounded());
  ASSERT_FALSE(err) << err.message();
  auto check = runCommand({"qpdf", "--check", pdf});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  QPDF q;
  auto pages = readPages(q, pdf);
  ASSERT_EQ(pages.size(), std::size(cases));
  for (size_t i = 0; i < pages.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    QPDFObjectHandle dict = pages[i].image.getDict();
    EXPECT_EQ(dict.getKey("/Width").getIntValue(), 64);
    EXPECT_EQ(dict.getKey("/Height").getIntValue(), 48);
    EXPECT_EQ(pages[i].box[2], 64);
    EXPECT_EQ(pages[i].box[3], 48);
    if (*c.space) {
      EXPECT_EQ(dict.getKey("/ColorSpace").getName(), c.space);
    } else {
      EXPECT_EQ(dict.getKey("/ColorSpace").getArrayItem(0).getName(), "/Indexed");
    }
    EXPECT_EQ(dict.getKey("/BitsPerComponent").getIntValue(), c.bits);
    EXPECT_EQ(dict.hasKey("/SMask"), c.mask);
    std::string raw = rawStream(pages[i].image), file = readFile(paths[i]);
    bool jpeg = std::string(c.file).ends_with(".jpg");
    if (jpeg) {
      EXPECT_EQ(dict.getKey("/Filter").getName(), "/DCTDecode");
      EXPECT_TRUE(raw == file) << "JPEG bytes changed";
    } else if (c.passthrough) {
      EXPECT_TRUE(raw == idatData(file)) << "PNG image data changed";
      EXPECT_EQ(dict.getKey("/DecodeParms").getKey("/Predictor").getIntValue(), 15);
    }
    if (c.mask) {
      QPDFObjectHandle mask = dict.getKey("/SMask").getDict();
      EXPECT_EQ(mask.getKey("/ColorSpace").getName(), "/DeviceGray");
      EXPECT_EQ(mask.getKey("/BitsPerComponent").getIntValue(), c.bits);
    }
    // What a reader shows, against ImageMagick's own view of the file.
    // Poppler's drawing resamples a little even at one pixel per point, so
    // this only catches gross faults (inverted CMYK, mixed-up samples).
    std::string ref = dir / (std::string(c.file) + ".ref.png");
    magick({paths[i], "-colorspace", "sRGB", "-background", "white", "-alpha", "remove", "-depth",
            "8", "PNG32:" + ref});
    double mean;
    int worst;
    compare(render(dir, pdf, static_cast<int>(i + 1)), readPng(ref), &mean, &worst);
    EXPECT_LE(mean, c.rendered) << "worst " << worst;
    if (jpeg || !*c.space) continue;
    // PNG samples must survive exactly: qpdf's decoding of the streams
    // against ImageMagick's decoding of the file, colour and alpha each.
    auto samples = [&](std::vector<std::string> args, const std::string& kind) {
      args.insert(args.begin(), paths[i]);
      // PDF and PNG store 16-bit samples high byte first.
      args.insert(args.end(),
                  {"-depth", std::to_string(c.bits), "-endian", "MSB", kind + ":" + dir / "raw"});
      magick(args);
      return readFile(dir / "raw");
    };
    auto decoded = [](QPDFObjectHandle stream) {
      auto data = stream.getStreamData(qpdf_dl_generalized);
      return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    };
    bool grey = std::string(c.space) == "/DeviceGray";
    EXPECT_TRUE(decoded(pages[i].image) == samples({"-alpha", "off"}, grey ? "gray" : "rgb"))
        << "colour samples changed";
    if (c.mask) {
      EXPECT_TRUE(decoded(dict.getKey("/SMask")) == samples({"-alpha", "extract"}, "gray"))
          << "alpha samples changed";
    }
  }
}

TEST(ImportImages, LaysImagesOnPaper) {
  TempDir dir;
  const double a4w = 210 / 25.4 * 72, a4h = 297 / 25.4 * 72;
  struct Case {
    int w, h;
    PageSetup setup;
    double pageW, pageH;
    bool widthBound;  // the image fills 0.92 of the width (else of the height)
  } cases[] = {
      {400, 300, PageSetup::kFit, 400, 300, true},
      {400, 300, PageSetup::kA4, a4w, a4h, true},   // landscape photo
      {100, 400, PageSetup::kA4, a4w, a4h, false},  // tall strip
      {10, 10, PageSetup::kA4, a4w, a4h, true},     // icon, enlarged
      {400, 300, PageSetup::kLetter, 612, 792, true},
      {300, 1000, PageSetup::kLetter, 612, 792, false},
  };
  for (auto& c : cases) {
    std::string file = dir / (std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
    magick({"-size", std::to_string(c.w) + "x" + std::to_string(c.h), "xc:teal", file});
    std::string pdf = dir / "out.pdf";
    ASSERT_FALSE(importImages({file}, {"x.png"}, pdf, c.setup, ConvContext::unbounded()));
    QPDF q;
    auto pages = readPages(q, pdf);
    ASSERT_EQ(pages.size(), 1u);
    SCOPED_TRACE(file + " setup " + std::to_string(static_cast<int>(c.setup)));
    EXPECT_NEAR(pages[0].box[2], c.pageW, 0.001);
    EXPECT_NEAR(pages[0].box[3], c.pageH, 0.001);
    auto m = placement(pages[0].content);
    double shownW = m[0], shownH = m[3];
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(m[2], 0);
    EXPECT_NEAR(shownW / shownH, double(c.w) / c.h, 0.001);
    if (c.setup == PageSetup::kFit) {
      EXPECT_EQ(shownW, c.w);
      EXPECT_EQ(shownH, c.h);
    } else if (c.widthBound) {
      EXPECT_NEAR(shownW, 0.92 * c.pageW, 0.001);
      EXPECT_LE(shownH, 0.92 * c.pageH + 0.001);
    } else {
      EXPECT_NEAR(shownH, 0.92 * c.pageH, 0.001);
      EXPECT_LE(shownW, 0.92 * c.pageW + 0.001);
    }
    EXPECT_NEAR(m[4], (c.pageW - shownW) / 2, 0.001);  // centred
    EXPECT_NEAR(m[5], (c.pageH - shownH) / 2, 0.001);
  }
}

TEST(ImportImages, TurnsPhotosUprightByTheirExifOrientation) {
  TempDir dir;
  // Four coloured quarters, so every turn and mirror looks different.
  magick({"-size", "80x40", "xc:red", "-fill", "lime", "-draw", "rectangle 40,0 79,19", "-fill",
          "blue", "-draw", "rectangle 0,20 39,39", "-fill", "yellow", "-draw",
          "rectangle 40,20 79,39", "-quality", "95", dir / "plain.jpg"});
  std::string plain = readFile(dir / "plain.jpg");
  std::vector<std::string> paths, names;
  for (int o = 1; o <= 8; o++) {
    std::string path = dir / ("o" + std::to_string(o) + ".jpg");
    writeFile(path, withExif(plain, o));
    JpegInfo info;
    ASSERT_FALSE(readJpegInfo(path, &info));
    ASSERT_EQ(info.orientation, o);
    paths.push_back(path);
    names.push_back(path);
  }
  std::string pdf = dir / "out.pdf";
  ASSERT_FALSE(importImages(paths, names, pdf, PageSetup::kFit, ConvContext::unbounded()));
  QPDF q;
  auto pages = readPages(q, pdf);
  ASSERT_EQ(pages.size(), 8u);
  for (int o = 1; o <= 8; o++) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    const PageFacts& page = pages[o - 1];
    EXPECT_EQ(page.box[2], o >= 5 ? 40 : 80);
    EXPECT_EQ(page.box[3], o >= 5 ? 80 : 40);
    EXPECT_TRUE(rawStream(page.image) == readFile(paths[o - 1])) << "JPEG bytes changed";
    // ImageMagick's auto-orient is the independent judge of "upright".
    std::string ref = dir / ("ref" + std::to_string(o) + ".png");
    magick({paths[o - 1], "-auto-orient", "PNG32:" + ref});
    Pixels want = readPng(ref), shown = render(dir, pdf, o);
    ASSERT_EQ(shown.w, want.w);
    ASSERT_EQ(shown.h, want.h);
    for (uint32_t y = shown.h / 4; y < shown.h; y += shown.h / 2)
      for (uint32_t x = shown.w / 4; x < shown.w; x += shown.w / 2)
        for (int ch = 0; ch < 3; ch++)
          EXPECT_NEAR(shown.at(x, y)[ch], want.at(x, y)[ch], 12) << "at " << x << "," << y;
  }
}

TEST(ImportImages, FailuresLeaveNoFile) {
  TempDir dir;
  magick({"-size", "300x200", "gradient:", "PNG24:" + dir / "good.png"});
  std::string png = readFile(dir / "good.png");
  // Flip a byte inside the image data: the chunk's checksum no longer fits.
  size_t idat = png.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  png[idat + 20] ^= 0x55;
  writeFile(dir / "bad.png", png);
  std::string pdf = dir / "out.pdf";

  // The checksum is found while the library writes the image's stream; the
  // error comes out of it in the import's own words.
  Error err = importImages({dir / "good.png", dir / "bad.png"}, {"good.png", "bad.png"}, pdf,
                           PageSetup::kFit, ConvContext::unbounded());
  EXPECT_EQ(err.message(), "\"bad.png\": damaged PNG data (checksum mismatch)");
  EXPECT_FALSE(test::exists(pdf));

  ConvContext ended(ConvContext::Clock::now() - std::chrono::seconds(1));
  err = importImages({dir / "good.png"}, {"good.png"}, pdf, PageSetup::kFit, ended);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kDeadline);
  EXPECT_FALSE(test::exists(pdf));
}

// A deadline that falls anywhere in an import, in the writing of the image
// streams included, stops it with the deadline's own error and leaves no
// file.
TEST(ImportImages, StopsAtAnyPointWithTheDeadline) {
  TempDir dir;
  magick({"-size", "300x200", "gradient:", "PNG24:" + dir / "plain.png"});
  magick({"-size", "300x200", "gradient:", "-alpha", "set", "-channel", "A", "-evaluate", "set",
          "50%", "PNG32:" + dir / "alpha.png"});
  writeFile(dir / "photo.jpg", test::jpegBytes(300, 200));
  const std::vector<std::string> paths = {dir / "plain.png", dir / "alpha.png", dir / "photo.jpg"};
  const std::vector<std::string> names = {"plain.png", "alpha.png", "photo.jpg"};
  const std::string pdf = dir / "out.pdf";
  ConvContext counting = ConvContext::unbounded();
  ASSERT_FALSE(importImages(paths, names, pdf, PageSetup::kFit, counting));
  ASSERT_TRUE(test::exists(pdf));
  std::remove(pdf.c_str());
  const int64_t total = counting.checks();
  ASSERT_GT(total, 8);
  for (int64_t n : {int64_t{0}, int64_t{1}, total / 2, total - 2, total - 1}) {
    Error err = importImages(paths, names, pdf, PageSetup::kFit, ConvContext::endingAfterChecks(n));
    EXPECT_EQ(err.kind(), ErrorKind::kDeadline) << n << " of " << total << ": " << err.message();
    EXPECT_EQ(err.message(), "the conversion took too long and was stopped") << n;
    EXPECT_FALSE(test::exists(pdf)) << n << " of " << total;
  }
}

// An import that runs out of memory says so in words and leaves no file,
// whichever allocation fails: the first of all, or one of a megabyte (the
// largest an import makes of its own, to copy a stream's data or decode an
// interlaced PNG).
TEST(ImportImages, RunsOutOfMemoryWithASentence) {
  TempDir dir;
  magick({"-size", "300x200", "gradient:", "PNG24:" + dir / "plain.png"});
  writeFile(dir / "photo.jpg", test::jpegBytes(300, 200));
  // 400 x 400 pixels of 8 bytes: 1.28 MB decoded.
  magick({"-size", "400x400", "gradient:", "-interlace", "PNG", "PNG64:" + dir / "deep.png"});
  const std::string lost = "not enough memory to process the PDF";
  const size_t kMegabyte = size_t{1} << 20;
  struct Case {
    const char* what;
    const char* file;
    long failAfter;   // tFailAfter's value
    size_t failFrom;  // tFailFrom's value
    std::string message;
  } cases[] = {
      {"the first allocation", "plain.png", 0, SIZE_MAX, lost},
      {"a megabyte for PNG data", "plain.png", -1, kMegabyte, lost},
      {"a megabyte for a JPEG", "photo.jpg", -1, kMegabyte, lost},
      {"a megabyte for a decoded image", "deep.png", -1, kMegabyte,
       "\"deep.png\": not enough memory to decode the image"},
  };
  const std::string pdf = dir / "out.pdf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> paths = {dir / c.file}, names = {c.file};
    const ConvContext ctx = ConvContext::unbounded();
    ASSERT_FALSE(importImages(paths, names, pdf, PageSetup::kFit, ctx));
    std::remove(pdf.c_str());
    tFailAfter = c.failAfter;
    tFailFrom = c.failFrom;
    Error err = importImages(paths, names, pdf, PageSetup::kFit, ctx);
    tFailAfter = -1;
    tFailFrom = SIZE_MAX;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(test::exists(pdf));
  }
}

}  // namespace
}  // namespace vellora
