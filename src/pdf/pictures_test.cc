// Lighter pictures, judged from outside: qpdf reads the pictures' new sizes
// and codings, poppler renders the pages before and after, and the
// structural similarity of the renderings says whether they still look the
// same.
#include "pdf/pictures.h"

#include <gtest/gtest.h>

#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <regex>

#include "image_fixtures.h"
#include "pdf/optimize.h"
#include "pdf_fixtures.h"
#include "ssim.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

// ------------------------------------------------------------ fixtures

// A picture with the soft shapes and fine noise of a photograph: a part of
// ImageMagick's seeded plasma, made once per folder. `kind` is "jpg" (at
// `quality`) or "rgb"/"gray"/"cmyk" (raw samples); `space` a -colorspace or "".
std::string photo(const TempDir& dir, int w, int h, const std::string& kind,
                  const std::string& space = "", int quality = 92, int seed = 5) {
  const std::string base = dir / "plasma.ppm";
  if (!test::exists(base))
    test::magick({"-size", "400x400", "-seed", "5", "plasma:fractal", "-resize", "1500x1500!",
                  "-seed", "5", "-attenuate", "0.2", "+noise", "Gaussian", "-depth", "8", base});
  const std::string file = dir / ("photo-" + std::to_string(w) + "x" + std::to_string(h) + "-" +
                                  space + std::to_string(quality) + std::to_string(seed) + "." +
                                  (kind == "jpg" ? "jpg" : "raw"));
  std::vector<std::string> args = {
      base, "-roll", "+" + std::to_string(seed * 97) + "+" + std::to_string(seed * 61), "-resize",
      std::to_string(w) + "x" + std::to_string(h) + "!"};
  if (!space.empty()) args.insert(args.end(), {"-colorspace", space});
  if (kind == "jpg") {
    args.insert(args.end(), {"-quality", std::to_string(quality), file});
  } else {
    args.insert(args.end(), {"-depth", "8", kind + ":" + file});
  }
  test::magick(args);
  return test::readFile(file);
}

// Four flat blocks of colour: a chart, not a photo.
std::string blocks(int w, int h) {
  std::string s(static_cast<size_t>(w) * h * 3, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int b = (x * 2 / w) + 2 * (y * 2 / h);
      const char* rgb = b == 0   ? "\xd0\x30\x30"
                        : b == 1 ? "\x30\x90\xd0"
                        : b == 2 ? "\xf0\xf0\xf0"
                                 : "\x20\x20\x20";
      std::copy(rgb, rgb + 3, s.begin() + (static_cast<size_t>(y) * w + x) * 3);
    }
  return s;
}

// `data` in ASCII85, as some PDF writers wrap JPEG data.
std::string ascii85(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 4) {
    const size_t n = std::min<size_t>(4, data.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0);
    if (n == 4 && v == 0) {
      out += 'z';
      continue;
    }
    char c[5];
    for (int k = 4; k >= 0; --k, v /= 85) c[k] = static_cast<char>('!' + v % 85);
    out.append(c, n + 1);
  }
  return out + "~>";
}

// A picture: its data as stored, with `dict` (PDF syntax, without the
// brackets) beside /Width and /Height, and `name` under /TestCase so that
// it can be found again.
QPDFObjectHandle picture(QPDF& q, const std::string& name, int w, int h, const std::string& data,
                         const std::string& dict) {
  QPDFObjectHandle s =
      test::streamWith(q, data, "<< /Type /XObject /Subtype /Image " + dict + " >>");
  s.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(w));
  s.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(h));
  s.getDict().replaceKey("/TestCase", QPDFObjectHandle::newString(name));
  return s;
}

const std::string kJpegRGB = "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode";
const std::string kRawRGB = "/ColorSpace /DeviceRGB /BitsPerComponent 8";

// Draws XObject `x` on `page` under `name` with the content `ops`.
void draw(QPDF& q, QPDFPageObjectHelper& page, const std::string& name, QPDFObjectHandle x,
          const std::string& ops) {
  QPDFObjectHandle res = page.getObjectHandle().getKey("/Resources");
  if (!res.getKey("/XObject").isDictionary())
    res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
  res.getKey("/XObject").replaceKey(name, x);
  page.addPageContents(QPDFObjectHandle::newStream(&q, ops), false);
}

// A form XObject drawing `x` as /Im with `ops`, through `matrix`.
QPDFObjectHandle form(QPDF& q, QPDFObjectHandle x, const std::string& ops,
                      const std::string& matrix) {
  QPDFObjectHandle f = test::streamWith(
      q, ops,
      "<< /Type /XObject /Subtype /Form /BBox [0 0 1000 1000] /Matrix " + matrix +
          " /Resources << /XObject << >> >> >>");
  f.getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Im", x);
  return f;
}

struct Found {
  int w = 0, h = 0;
  std::string filter, space, raw, decode;
  int maskW = 0, maskH = 0;
  std::string maskFilter;
};

// Every picture of the PDF at `path` that carries a /TestCase name.
std::map<std::string, Found> pictures(const std::string& path) {
  QPDF q;
  q.processFile(path.c_str());
  std::map<std::string, Found> out;
  for (auto& o : q.getAllObjects()) {
    if (!o.isStream() || !o.getDict().getKey("/TestCase").isString()) continue;
    QPDFObjectHandle d = o.getDict();
    Found f;
    f.w = static_cast<int>(d.getKey("/Width").getIntValue());
    f.h = static_cast<int>(d.getKey("/Height").getIntValue());
    f.filter = d.getKey("/Filter").isName() ? d.getKey("/Filter").getName() : "";
    f.space = d.getKey("/ColorSpace").isName() ? d.getKey("/ColorSpace").getName() : "";
    f.decode = d.getKey("/Decode").unparse();
    auto raw = o.getRawStreamData();
    f.raw.assign(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    QPDFObjectHandle m = d.getKey("/SMask");
    if (m.isStream()) {
      f.maskW = static_cast<int>(m.getDict().getKey("/Width").getIntValue());
      f.maskH = static_cast<int>(m.getDict().getKey("/Height").getIntValue());
      f.maskFilter =
          m.getDict().getKey("/Filter").isName() ? m.getDict().getKey("/Filter").getName() : "";
    }
    out[d.getKey("/TestCase").getStringValue()] = f;
  }
  return out;
}

// Page `n` (from 1) of the PDF at `path` as poppler renders it in grey.
test::Grey render(const TempDir& dir, const std::string& path, int n, int dpi = 100) {
  const std::string prefix = dir / ("render-" + std::to_string(n) + "-" + std::to_string(dpi));
  auto r =
      test::runCommand({"pdftoppm", "-r", std::to_string(dpi), "-gray", "-f", std::to_string(n),
                        "-l", std::to_string(n), "-singlefile", path, prefix});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  test::Grey g;
  EXPECT_TRUE(test::readPnm(prefix + ".pgm", g));
  return g;
}

Error compress(const std::string& in, const std::string& out, Pictures how,
               const ConvContext& ctx = ConvContext::unbounded()) {
  return optimizePDF(in, out, conf(), ctx, nullptr, nullptr, nullptr, how);
}

// ------------------------------------------------------------ tests

// One page per case: what each picture becomes, in size and coding, and
// that every page still looks as it did.
TEST(Pictures, ScaleToTheLargestSizeTheyAreDrawnAt) {
  TempDir dir;
  const std::string jpg1200 = photo(dir, 1200, 1500, "jpg");
  const std::string jpg900 = photo(dir, 900, 900, "jpg");
  const std::string square = photo(dir, 1200, 1200, "jpg", "", 92, 7);
  const std::string grey = photo(dir, 1500, 1200, "jpg", "Gray");
  const std::string cmyk = photo(dir, 1200, 1200, "jpg", "CMYK");
  const std::string cmyk900 = photo(dir, 900, 900, "jpg", "CMYK", 92, 11);
  const std::string raw = photo(dir, 900, 900, "rgb");
  const std::string rawCMYK = photo(dir, 900, 900, "cmyk", "CMYK");
  const std::string small92 = photo(dir, 300, 300, "jpg", "", 92, 9);
  const std::string small50 = photo(dir, 300, 300, "jpg", "", 50, 9);
  std::string alpha(900 * 900, '\0');
  for (int y = 0; y < 900; ++y)
    for (int x = 0; x < 900; ++x)
      alpha[static_cast<size_t>(y) * 900 + x] = static_cast<char>((x + y) * 255 / 1800);

  test::writeFile(
      dir / "in.pdf", test::editedPDF(9, [&](QPDF& q) {
        auto pages = QPDFPageDocumentHelper(q).getAllPages();
        // 300 pixels per inch, drawn 4 x 5 inches.
        draw(q, pages[0], "/A", picture(q, "photo", 1200, 1500, jpg1200, kJpegRGB),
             "q 288 0 0 360 100 300 cm /A Do Q");
        // Drawn at 1.5 and at 3 inches: the larger counts.
        draw(q, pages[1], "/B", picture(q, "twice", 900, 900, jpg900, kJpegRGB),
             "q 108 0 0 108 50 50 cm /B Do Q q 216 0 0 216 200 400 cm /B Do Q");
        // In a form that halves what it draws: 4 inches on the page.
        QPDFObjectHandle inner = picture(q, "inform", 1200, 1200, square, kJpegRGB);
        draw(q, pages[2], "/F",
             form(q, inner, "q 576 0 0 576 0 0 cm /Im Do Q", "[0.5 0 0 0.5 0 0]"),
             "q 1 0 0 1 100 300 cm /F Do Q");
        // Turned a quarter: 5 inches across its rows, 4 along its columns.
        draw(q, pages[3], "/D",
             picture(q, "turned", 1500, 1200, grey,
                     "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode"),
             "q 0 360 -288 0 400 100 cm /D Do Q");
        draw(q, pages[4], "/E",
             picture(q, "cmyk", 1200, 1200, cmyk,
                     "/ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode"),
             "q 288 0 0 288 100 300 cm /E Do Q");
        // Samples stored without JPEG: a photo becomes one, a chart stays exact.
        draw(q, pages[5], "/G", picture(q, "rawphoto", 900, 900, raw, kRawRGB),
             "q 216 0 0 216 50 50 cm /G Do Q");
        draw(q, pages[5], "/H", picture(q, "chart", 900, 900, blocks(900, 900), kRawRGB),
             "q 216 0 0 216 300 400 cm /H Do Q");
        draw(
            q, pages[7], "/K",
            picture(q, "rawcmyk", 900, 900, rawCMYK, "/ColorSpace /DeviceCMYK /BitsPerComponent 8"),
            "q 216 0 0 216 300 400 cm /K Do Q");
        QPDFObjectHandle masked = picture(q, "masked", 900, 900, jpg900, kJpegRGB);
        masked.getDict().replaceKey(
            "/SMask",
            picture(q, "mask", 900, 900, alpha, "/ColorSpace /DeviceGray /BitsPerComponent 8"));
        draw(q, pages[6], "/M", masked, "q 216 0 0 216 100 300 cm /M Do Q");
        // JPEG under ASCII85; CMYK turned over by its /Decode, as Adobe's
        // programs store it.
        draw(q, pages[6], "/W",
             picture(q, "wrapped", 900, 900, ascii85(jpg900),
                     "/ColorSpace /DeviceRGB /BitsPerComponent 8 "
                     "/Filter [/ASCII85Decode /DCTDecode]"),
             "q 216 0 0 216 330 500 cm /W Do Q");
        draw(q, pages[4], "/N",
             picture(q, "inverted", 900, 900, cmyk900,
                     "/ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode "
                     "/Decode [1 0 1 0 1 0 1 0]"),
             "q 216 0 0 216 330 500 cm /N Do Q");
        // At 150 pixels per inch already: finely stored, and coarsely.
        draw(q, pages[7], "/I", picture(q, "fine", 300, 300, small92, kJpegRGB),
             "q 144 0 0 144 100 300 cm /I Do Q");
        draw(q, pages[8], "/J", picture(q, "coarse", 300, 300, small50, kJpegRGB),
             "q 144 0 0 144 100 300 cm /J Do Q");
      }));
  const std::string in = dir / "in.pdf";
  const auto before = pictures(in);

  struct Want {
    std::string name;
    int smaller[2], smallest[2];
    std::string filter;  // after either setting
  };
  const std::vector<Want> wants = {
      {"photo", {600, 750}, {384, 480}, "/DCTDecode"},
      {"twice", {450, 450}, {288, 288}, "/DCTDecode"},
      {"inform", {600, 600}, {384, 384}, "/DCTDecode"},
      {"turned", {750, 600}, {480, 384}, "/DCTDecode"},
      {"cmyk", {600, 600}, {384, 384}, "/DCTDecode"},
      {"rawphoto", {450, 450}, {288, 288}, "/DCTDecode"},
      {"rawcmyk", {450, 450}, {288, 288}, "/DCTDecode"},
      {"chart", {450, 450}, {288, 288}, "/FlateDecode"},
      {"masked", {450, 450}, {288, 288}, "/DCTDecode"},
      {"wrapped", {450, 450}, {288, 288}, "/DCTDecode"},
      {"inverted", {450, 450}, {288, 288}, "/DCTDecode"},
      {"fine", {300, 300}, {192, 192}, "/DCTDecode"},
      {"coarse", {300, 300}, {192, 192}, "/DCTDecode"},
  };
  std::map<int, test::Grey> looks;  // the input's pages
  for (Pictures how : {Pictures::kSmaller, Pictures::kSmallest}) {
    const bool smaller = how == Pictures::kSmaller;
    SCOPED_TRACE(smaller ? "smaller" : "smallest");
    const std::string out = dir / (smaller ? "smaller.pdf" : "smallest.pdf");
    ASSERT_FALSE(compress(in, out, how));
    EXPECT_EQ(test::qpdfCheckProblems(out), "");
    EXPECT_EQ(test::pageTexts(out), test::pageTexts(in));
    EXPECT_FALSE(test::exists(out + ".pictures"));
    const auto after = pictures(out);
    for (const Want& w : wants) {
      SCOPED_TRACE(w.name);
      ASSERT_TRUE(after.count(w.name));
      const Found& f = after.at(w.name);
      const int* size = smaller ? w.smaller : w.smallest;
      EXPECT_EQ(f.w, size[0]);
      EXPECT_EQ(f.h, size[1]);
      EXPECT_EQ(f.filter, w.filter);
      EXPECT_EQ(f.space, before.at(w.name).space);  // grey stays grey, CMYK stays CMYK
      EXPECT_EQ(f.decode, before.at(w.name).decode);
    }
    // The finely stored picture at the target is stored again only for
    // Smallest, which scales it; the coarse one too. At Smaller both stay,
    // the fine one because its new JPEG must be smaller to replace it.
    if (smaller) {
      EXPECT_EQ(after.at("coarse").raw, before.at("coarse").raw);
      EXPECT_LT(after.at("fine").raw.size(), before.at("fine").raw.size());
    }
    // The soft mask is scaled with its picture and stays lossless.
    EXPECT_EQ(after.at("masked").maskW, smaller ? 450 : 288);
    EXPECT_EQ(after.at("masked").maskH, smaller ? 450 : 288);
    EXPECT_EQ(after.at("masked").maskFilter, "/FlateDecode");
    EXPECT_LT(test::readFile(out).size(), test::readFile(in).size() / 4);

    // The look, judged on poppler's renderings.
    for (int page = 1; page <= 9; ++page) {
      SCOPED_TRACE("page " + std::to_string(page));
      if (!looks.count(page)) looks[page] = render(dir, in, page);
      EXPECT_GT(test::meanSSIM(looks[page], render(dir, out, page)), 0.97);
    }
  }
}

// Pictures that cannot be handled safely come out exactly as the lossless
// rewrite has them, and so does the whole file when nothing else changes.
TEST(Pictures, LeaveAloneWhatTheyCannotHandleSafely) {
  TempDir dir;
  const std::string jpg = photo(dir, 600, 600, "jpg");
  const std::string raw = photo(dir, 600, 600, "rgb");
  const std::string bits((600 / 8) * 600, '\x5a');
  std::string wide(600 * 600 * 6, '\0');
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char>(i * 7 % 251);
  std::string damaged = jpg.substr(0, jpg.size() / 2);
  for (size_t i = 600; i < damaged.size(); i += 97) damaged[i] = '\xff';
  // Every case is drawn 1 inch wide, at 600 pixels per inch.
  struct Case {
    std::string name, data, dict;
  };
  const std::vector<Case> cases = {
      {"imagemask", bits, "/ImageMask true /BitsPerComponent 1"},
      {"onebit", bits, "/ColorSpace /DeviceGray /BitsPerComponent 1"},
      {"sixteen", wide, "/ColorSpace /DeviceRGB /BitsPerComponent 16"},
      {"jpx", jpg, "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /JPXDecode"},
      {"jbig2", bits, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode"},
      {"ccitt", bits, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode"},
      {"decode", jpg, kJpegRGB + " /Decode [0 0.5 0 1 0 1]"},
      {"colourkey", jpg, kJpegRGB + " /Mask [0 20 0 20 0 20]"},
      {"indexed", raw.substr(0, 600 * 600),
       "/ColorSpace [/Indexed /DeviceRGB 1 <ff0000 0000ff>] /BitsPerComponent 8"},
      {"lab", raw, "/ColorSpace [/Lab << /WhitePoint [0.95 1 1.09] >>] /BitsPerComponent 8"},
      {"damaged", damaged, kJpegRGB},
  };
  test::writeFile(
      dir / "in.pdf", test::editedPDF(2, [&](QPDF& q) {
        auto pages = QPDFPageDocumentHelper(q).getAllPages();
        int i = 0;
        for (const Case& c : cases) {
          const std::string name = "/X" + std::to_string(i);
          const int x = 20 + (i % 6) * 90, y = 500 + (i / 6) * 90;
          draw(q, pages[0], name, picture(q, c.name, 600, 600, c.data, c.dict),
               "q 72 0 0 72 " + std::to_string(x) + " " + std::to_string(y) + " cm " + name +
                   " Do Q");
          ++i;
        }
        // Drawn by a pattern, and by an annotation's appearance: where they land
        // is not known.
        QPDFObjectHandle tile = test::streamWith(
            q, "q 72 0 0 72 0 0 cm /P Do Q",
            "<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 72 72] "
            "/XStep 72 /YStep 72 /Resources << /XObject << >> >> >>");
        tile.getDict()
            .getKey("/Resources")
            .getKey("/XObject")
            .replaceKey("/P", picture(q, "pattern", 600, 600, jpg, kJpegRGB));
        QPDFObjectHandle res = pages[1].getObjectHandle().getKey("/Resources");
        res.replaceKey("/Pattern", QPDFObjectHandle::newDictionary());
        res.getKey("/Pattern").replaceKey("/T", tile);
        pages[1].addPageContents(
            QPDFObjectHandle::newStream(&q, "/Pattern cs /T scn 50 50 144 144 re f"), false);
        QPDFObjectHandle look = form(q, picture(q, "annotation", 600, 600, jpg, kJpegRGB),
                                     "q 72 0 0 72 0 0 cm /Im Do Q", "[1 0 0 1 0 0]");
        QPDFObjectHandle annot = q.makeIndirectObject(
            QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Stamp /Rect [300 300 372 372] >>"));
        annot.replaceKey("/AP", QPDFObjectHandle::newDictionary());
        annot.getKey("/AP").replaceKey("/N", look);
        pages[1].getObjectHandle().replaceKey("/Annots", QPDFObjectHandle::newArray({annot}));
      }));
  const std::string in = dir / "in.pdf";
  ASSERT_FALSE(compress(in, dir / "keep.pdf", Pictures::kKeep));
  ASSERT_FALSE(compress(in, dir / "smallest.pdf", Pictures::kSmallest));
  const auto kept = pictures(dir / "keep.pdf");
  const auto after = pictures(dir / "smallest.pdf");
  ASSERT_EQ(after.size(), cases.size() + 2);
  for (const auto& [name, f] : kept) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.count(name));
    EXPECT_EQ(after.at(name).w, 600);
    EXPECT_EQ(after.at(name).raw, f.raw);
  }
  // Nothing changed, so the file is the lossless one but for its /ID.
  EXPECT_EQ(test::withoutID(test::readFile(dir / "smallest.pdf")),
            test::withoutID(test::readFile(dir / "keep.pdf")));
}

// Outlines, form fields, names, text, page sizes: the lossless rewrite's,
// whatever happens to the pictures.
TEST(Pictures, KeepEverythingButThePixels) {
  TempDir dir;
  const std::string jpg = photo(dir, 1200, 1200, "jpg");
  test::writeFile(dir / "in.pdf", test::editPDF(test::catalogueRichPDF(3), [&](QPDF& q) {
                    auto pages = QPDFPageDocumentHelper(q).getAllPages();
                    pages[1].getObjectHandle().replaceKey("/Rotate",
                                                          QPDFObjectHandle::newInteger(90));
                    for (size_t i = 0; i < pages.size(); ++i)
                      draw(q, pages[i], "/Ph", picture(q, "shared", 1200, 1200, jpg, kJpegRGB),
                           "q 288 0 0 288 100 100 cm /Ph Do Q");
                  }));
  const std::string in = dir / "in.pdf";
  ASSERT_FALSE(compress(in, dir / "keep.pdf", Pictures::kKeep));
  ASSERT_FALSE(compress(in, dir / "smaller.pdf", Pictures::kSmaller));
  EXPECT_EQ(pictures(dir / "smaller.pdf").at("shared").w, 600);
  auto json = [](const std::string& path) {
    auto r = test::runCommand({"qpdf", "--json=2", "--json-key=outlines", "--json-key=acroform",
                               "--json-key=pagelabels", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(json(dir / "smaller.pdf"), json(dir / "keep.pdf"));
  EXPECT_EQ(test::pageTexts(dir / "smaller.pdf"), test::pageTexts(in));
  EXPECT_EQ(test::pageRotations(dir / "smaller.pdf"), test::pageRotations(in));
  auto info = [](const std::string& path) {
    return test::runCommand({"pdfinfo", "-f", "1", "-l", "3", path}).out;
  };
  auto sizes = [&](const std::string& path) {
    std::string out;
    const std::string text = info(path);
    const std::regex line("Page +\\d+ size:[^\\n]*");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      out += it->str() + "\n";
    return out;
  };
  EXPECT_EQ(sizes(dir / "smaller.pdf"), sizes(in));
  EXPECT_NE(sizes(in), "");
}

// A stop anywhere leaves no result and no working file behind.
TEST(Pictures, StopAnywhereAndLeaveNothing) {
  TempDir dir;
  const std::string jpg = photo(dir, 900, 900, "jpg");
  const std::string raw = photo(dir, 900, 900, "rgb");
  test::writeFile(dir / "in.pdf", test::editedPDF(2, [&](QPDF& q) {
                    auto pages = QPDFPageDocumentHelper(q).getAllPages();
                    draw(q, pages[0], "/A", picture(q, "a", 900, 900, jpg, kJpegRGB),
                         "q 216 0 0 216 50 50 cm /A Do Q");
                    draw(q, pages[1], "/B", picture(q, "b", 900, 900, raw, kRawRGB),
                         "q 216 0 0 216 50 50 cm /B Do Q");
                  }));
  const std::string in = dir / "in.pdf";
  ConvContext counting = ConvContext::unbounded();
  ASSERT_FALSE(compress(in, dir / "whole.pdf", Pictures::kSmaller, counting));
  const int64_t checks = counting.checks();
  ASSERT_GT(checks, 4);
  for (int64_t n = 0; n < checks; n += std::max<int64_t>(1, checks / 12)) {
    SCOPED_TRACE(n);
    ConvContext ctx = ConvContext::endingAfterChecks(n);
    Error e = compress(in, dir / "out.pdf", Pictures::kSmaller, ctx);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.kind(), ErrorKind::kDeadline);
    EXPECT_EQ(test::listFiles(dir.path()),
              (std::vector<std::string>{"in.pdf", "photo-900x900-925.jpg", "photo-900x900-925.raw",
                                        "plasma.ppm", "whole.pdf"}));
  }
}

}  // namespace
}  // namespace vellora
