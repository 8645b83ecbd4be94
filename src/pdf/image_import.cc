#include "pdf/image_import.h"

#include <png.h>
#include <zlib.h>

#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "images/bytes.h"
#include "images/header.h"
#include "images/png.h"
#include "pdf/qpdf_edge.h"
#include "platform/files.h"
#include "platform/streams.h"

namespace vellora {
namespace {

// The providers below run inside the library's write, which offers no way
// to hand an error back: they stop it with abortWith, and the import's
// guarded() turns the Abort into its Error again.

// Calls `row(bytes)` for each decoded row of the PNG in order. Whatever
// fails stops the import.
template <typename RowFn>
void forEachPngRow(const ConvContext& ctx, const std::string& path, const std::string& name,
                   RowFn row) {
  File f;
  if (Error e = openFile(path, &f)) abortWith(e);
  PngRows png;
  if (Error e = png.open(f.get())) abortWith(e.wrap(quote(name) + ": "));
  if (!png.interlaced) {
    std::vector<unsigned char> buf(png.rowBytes);
    for (uint32_t y = 0; y < png.height; y++) {
      if (y % 32 == 0) stopIfEnded(ctx);
      if (Error e = png.readRow(buf.data())) abortWith(e.wrap(quote(name) + ": "));
      if (!row(png, buf.data())) return;
    }
    return;
  }
  // An interlaced image is decoded whole. Its buffer is by far the largest
  // allocation of an import, so its failure names the image rather than
  // ending as the import's general shortage of memory.
  const size_t size = png.rowBytes * png.height;
  std::unique_ptr<unsigned char[]> image(new (std::nothrow) unsigned char[size]);
  if (!image) abortWith(outOfMemory().wrap(quote(name) + ": "));
  std::vector<unsigned char*> rows(png.height);
  for (uint32_t y = 0; y < png.height; y++) rows[y] = image.get() + png.rowBytes * y;
  stopIfEnded(ctx);
  if (Error e = png.readImage(rows)) abortWith(e.wrap(quote(name) + ": "));
  for (uint32_t y = 0; y < png.height; y++) {
    if (y % 32 == 0) stopIfEnded(ctx);
    if (!row(png, rows[y])) return;
  }
}

// True when some pixel of the PNG is not fully opaque. Images converted
// from GIF, BMP, TIFF or WebP always carry alpha, most often all opaque;
// those need no soft mask.
bool pngUsesAlpha(const ConvContext& ctx, const std::string& path, const std::string& name) {
  bool used = false;
  forEachPngRow(ctx, path, name, [&](const PngRows& png, const unsigned char* row) {
    if (!png.hasAlpha()) return false;
    const int bytes = png.depth / 8;
    const size_t step = static_cast<size_t>(png.channels) * bytes;
    const size_t at = static_cast<size_t>(png.channels - 1) * bytes;
    for (uint32_t x = 0; x < png.width; x++) {
      const unsigned char* a = row + x * step + at;
      if (a[0] != 0xFF || (bytes == 2 && a[1] != 0xFF)) {
        used = true;
        return false;
      }
    }
    return true;
  });
  return used;
}

// Supplies one plane of a decoded PNG (its colour samples, or its alpha
// samples for the soft mask), Flate-compressed.
class PngPlaneProvider : public QPDFObjectHandle::StreamDataProvider {
 public:
  PngPlaneProvider(const ConvContext& ctx, std::string path, std::string name, bool alpha)
      : ctx_(ctx), path_(std::move(path)), name_(std::move(name)), alpha_(alpha) {}

  void provideStreamData(QPDFObjGen const&, Pipeline* out) override {
    Pl_Flate flate("image plane", out, Pl_Flate::a_deflate);
    std::vector<unsigned char> plane;
    forEachPngRow(ctx_, path_, name_, [&](const PngRows& png, const unsigned char* row) {
      const int bytes = png.depth / 8;
      const int colour = png.colourChannels();
      if (!png.hasAlpha()) {
        flate.write(row, png.rowBytes);
        return true;
      }
      const size_t take = static_cast<size_t>(alpha_ ? 1 : colour) * bytes;
      const size_t from = alpha_ ? static_cast<size_t>(colour) * bytes : 0;
      const size_t step = static_cast<size_t>(png.channels) * bytes;
      plane.resize(take * png.width);
      unsigned char* dst = plane.data();
      for (uint32_t x = 0; x < png.width; x++, dst += take)
        std::memcpy(dst, row + x * step + from, take);
      flate.write(plane.data(), plane.size());
      return true;
    });
    flate.finish();
  }

 private:
  const ConvContext& ctx_;
  std::string path_, name_;
  bool alpha_;
};

// Supplies byte ranges of a file unchanged: the whole of a JPEG, or the
// IDAT chunks of a PNG (whose checksums are verified on the way).
class FileRangesProvider : public QPDFObjectHandle::StreamDataProvider {
 public:
  FileRangesProvider(const ConvContext& ctx, std::string path, std::string name,
                     std::vector<std::pair<uint64_t, uint32_t>> ranges, bool pngChunks)
      : ctx_(ctx),
        path_(std::move(path)),
        name_(std::move(name)),
        ranges_(std::move(ranges)),
        pngChunks_(pngChunks) {}

  void provideStreamData(QPDFObjGen const&, Pipeline* out) override {
    File f;
    if (Error e = openFile(path_, &f)) abortWith(e);
    if (!pngChunks_ && writeMapped(f.get(), out)) return;
    std::vector<unsigned char> buf(1 << 20);
    for (const auto& [offset, length] : ranges_) {
      if (!seekFile(f.get(), static_cast<int64_t>(offset), SEEK_SET)) fail("read error");
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4);
      uint64_t left = length;
      while (left > 0) {
        stopIfEnded(ctx_);
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (std::fread(buf.data(), 1, n, f.get()) != n) fail("the file ends too early");
        if (pngChunks_) crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        out->write(buf.data(), n);
        left -= n;
      }
      if (pngChunks_) {
        unsigned char stored[4];
        if (std::fread(stored, 1, 4, f.get()) != 4 || be32(stored) != crc)
          fail("damaged PNG data (checksum mismatch)");
      }
    }
    out->finish();
  }

 private:
  [[noreturn]] void fail(const char* why) { abortWith(Error(quote(name_) + ": " + why)); }

  // Hands the ranges over from a mapping of the file, each in one piece:
  // the library collects a stream's data in a buffer that grows by doubling,
  // so a JPEG passed in runs of 1 MiB was copied about twice over. False
  // when the file cannot be mapped (the caller then reads it in runs).
  bool writeMapped(FILE* f, Pipeline* out) {
    FileMapping mapping;
    if (mapping.map(f) || mapping.size() == 0) return false;
    for (const auto& [offset, length] : ranges_) {
      stopIfEnded(ctx_);
      if (offset > mapping.size() || mapping.size() - offset < length)
        fail("the file ends too early");
      out->write(mapping.data() + offset, length);
    }
    out->finish();
    return true;
  }

  const ConvContext& ctx_;
  std::string path_, name_;
  std::vector<std::pair<uint64_t, uint32_t>> ranges_;
  bool pngChunks_;
};

// ------------------------------------------------------------ pages

// Paper sizes in points: A4 is 210 x 297 mm, Letter 8.5 x 11 in.
constexpr double kA4Width = 210 / 25.4 * 72, kA4Height = 297 / 25.4 * 72;
constexpr double kLetterWidth = 612, kLetterHeight = 792;
constexpr double kPaperFill = 0.92;

// A number for a content stream: at most four decimals, no trailing zeros.
std::string pdfNumber(double v) {
  if (v > -0.00005 && v < 0.00005) return "0";
  std::string s = format("%.4f", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

QPDFObjectHandle real(double v) { return QPDFObjectHandle::newReal(v, 4); }

// One image prepared for its page: the image XObject and its stored size.
struct PlacedImage {
  QPDFObjectHandle xobject;
  uint32_t width = 0, height = 0;
  int orientation = 1;
};

Error imageFailure(const std::string& name, const Error& why) {
  // The size limit's sentence goes on from the name: "x.png" is 9×9 pixels…
  return why.wrap(quote(name) + (why.kind() == ErrorKind::kTooLarge ? " " : ": "));
}

// A new image XObject stream of the given size and sample depth; the caller
// adds its colour space and data.
QPDFObjectHandle newImageStream(QPDF& pdf, int64_t width, int64_t height, int bits) {
  QPDFObjectHandle img = pdf.newStream();
  QPDFObjectHandle dict = img.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
  return img;
}

Error addJpeg(QPDF& pdf, const ConvContext& ctx, const std::string& path, const std::string& name,
              PlacedImage* out) {
  File f;
  if (Error e = openFile(path, &f)) return e;
  JpegInfo info;
  if (Error e = scanJpeg(f.get(), &info)) return imageFailure(name, e);
  const uint64_t size = fileSize(f.get());
  f.reset();
  if (info.width == 0 || info.height == 0)
    return imageFailure(name, Error("the JPEG doesn't give its size in its header"));
  if (info.precision != 8 || (info.sofMarker != 0xC0 && info.sofMarker != 0xC1 &&
                              info.sofMarker != 0xC2))
    return imageFailure(name, Error("this kind of JPEG can't be placed in a PDF"));
  const char* space;
  switch (info.components) {
    case 1: space = "/DeviceGray"; break;
    case 3: space = "/DeviceRGB"; break;
    case 4: space = "/DeviceCMYK"; break;
    default:
      return imageFailure(name, Error("the JPEG has an unusual number of colour channels"));
  }
  QPDFObjectHandle img = newImageStream(pdf, info.width, info.height, 8);
  QPDFObjectHandle dict = img.getDict();
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(space));
  // Adobe's CMYK JPEGs store inverted samples; the Decode array undoes it.
  if (info.components == 4 && info.adobe)
    dict.replaceKey("/Decode", QPDFObjectHandle::parse("[1 0 1 0 1 0 1 0]"));
  // The stream is the whole file, in runs that a 32-bit length can hold.
  std::vector<std::pair<uint64_t, uint32_t>> ranges;
  for (uint64_t at = 0; at < size; at += 0x40000000)
    ranges.emplace_back(at, static_cast<uint32_t>(std::min<uint64_t>(size - at, 0x40000000)));
  img.replaceStreamData(std::make_shared<FileRangesProvider>(ctx, path, name, ranges, false),
                        QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
  // Written exactly as supplied: qpdf neither decodes nor recompresses it.
  img.setFilterOnWrite(false);
  out->xobject = img;
  out->width = info.width;
  out->height = info.height;
  out->orientation = info.orientation;
  return Error();
}

// A decoded-plane image stream of the given colour space.
QPDFObjectHandle planeStream(QPDF& pdf, const ConvContext& ctx, const std::string& path,
                             const std::string& name, const PngRows& png, bool alpha) {
  QPDFObjectHandle img = newImageStream(pdf, png.width, png.height, png.depth);
  QPDFObjectHandle dict = img.getDict();
  dict.replaceKey("/ColorSpace",
                  QPDFObjectHandle::newName(alpha || png.colourChannels() == 1
                                                ? "/DeviceGray"
                                                : "/DeviceRGB"));
  img.replaceStreamData(std::make_shared<PngPlaneProvider>(ctx, path, name, alpha),
                        QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
  img.setFilterOnWrite(false);
  return img;
}

Error addPng(QPDF& pdf, const ConvContext& ctx, const std::string& path, const std::string& name,
             PlacedImage* out, bool* sixteenBit) {
  File f;
  if (Error e = openFile(path, &f)) return e;
  PngInfo info;
  if (Error e = scanPng(f.get(), &info)) return imageFailure(name, e);
  if (info.width == 0 || info.height == 0 || !validPngType(info.colorType, info.depth))
    return imageFailure(name, Error("broken PNG header"));
  if (Error e = checkPixelLimit(info.width, info.height)) return imageFailure(name, e);
  out->width = info.width;
  out->height = info.height;
  if (info.depth == 16) *sixteenBit = true;

  // Grey, RGB and palette images without transparency or interlacing are
  // exactly what a Flate stream with the PNG predictors describes: their
  // compressed data goes in as it is.
  bool passthrough = !info.interlaced && !info.transparency &&
                     (info.colorType == 0 || info.colorType == 2 || info.colorType == 3);
  if (passthrough) {
    f.reset();
    QPDFObjectHandle img = newImageStream(pdf, info.width, info.height, info.depth);
    QPDFObjectHandle dict = img.getDict();
    int colors = 1;
    if (info.colorType == 0) {
      dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
    } else if (info.colorType == 2) {
      dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
      colors = 3;
    } else {
      QPDFObjectHandle space = QPDFObjectHandle::newArray();
      space.appendItem(QPDFObjectHandle::newName("/Indexed"));
      space.appendItem(QPDFObjectHandle::newName("/DeviceRGB"));
      space.appendItem(QPDFObjectHandle::newInteger(info.palette.size() / 3 - 1));
      space.appendItem(QPDFObjectHandle::newString(info.palette));
      dict.replaceKey("/ColorSpace", space);
    }
    QPDFObjectHandle parms = QPDFObjectHandle::newDictionary();
    parms.replaceKey("/Predictor", QPDFObjectHandle::newInteger(15));
    parms.replaceKey("/Colors", QPDFObjectHandle::newInteger(colors));
    parms.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(info.depth));
    parms.replaceKey("/Columns", QPDFObjectHandle::newInteger(info.width));
    img.replaceStreamData(std::make_shared<FileRangesProvider>(ctx, path, name, info.idat, true),
                          QPDFObjectHandle::newName("/FlateDecode"), parms);
    img.setFilterOnWrite(false);
    out->xobject = img;
    return Error();
  }

  // Anything else is decoded: colour into the image, alpha (from an alpha
  // channel or tRNS) into a soft mask when some pixel is not opaque.
  if (!seekFile(f.get(), 0, SEEK_SET)) return pathError("seek", path, errno);
  PngRows png;
  if (Error e = png.open(f.get())) return imageFailure(name, e);
  f.reset();
  QPDFObjectHandle img = planeStream(pdf, ctx, path, name, png, false);
  if (png.hasAlpha() && pngUsesAlpha(ctx, path, name))
    img.getDict().replaceKey("/SMask", planeStream(pdf, ctx, path, name, png, true));
  out->xobject = img;
  return Error();
}

// The matrix [a b c d e f] that draws the unit square of an image stored
// `w` x `h` pixels into the box of its upright size (w and h swapped for
// orientations 5 to 8), turned or mirrored as the EXIF orientation asks.
// Each row maps the unit square (u to the right, v up, v = 1 the stored top
// row) so that the stored picture lands the way the camera meant it.
void orientationMatrix(int orientation, double w, double h, double m[6]) {
  const double rows[9][6] = {
      {w, 0, 0, h, 0, 0},    // 0: unused, treated as 1
      {w, 0, 0, h, 0, 0},    // 1: as stored
      {-w, 0, 0, h, w, 0},   // 2: mirrored left to right
      {-w, 0, 0, -h, w, h},  // 3: turned 180 degrees
      {w, 0, 0, -h, 0, h},   // 4: mirrored top to bottom
      {0, -w, -h, 0, h, w},  // 5: mirrored along the main diagonal
      {0, -w, h, 0, 0, w},   // 6: turned 90 degrees clockwise
      {0, w, h, 0, 0, 0},    // 7: mirrored along the other diagonal
      {0, w, -h, 0, h, 0},   // 8: turned 90 degrees anticlockwise
  };
  int i = orientation >= 1 && orientation <= 8 ? orientation : 1;
  std::copy(rows[i], rows[i] + 6, m);
}

void addPage(QPDF& pdf, const PlacedImage& image, PageSetup setup) {
  const bool turned = image.orientation >= 5;
  const double w = image.width, h = image.height;
  const double uprightW = turned ? h : w, uprightH = turned ? w : h;
  double pageW = uprightW, pageH = uprightH, scale = 1, x = 0, y = 0;
  if (setup != PageSetup::kFit) {
    pageW = setup == PageSetup::kA4 ? kA4Width : kLetterWidth;
    pageH = setup == PageSetup::kA4 ? kA4Height : kLetterHeight;
    scale = std::min(kPaperFill * pageW / uprightW, kPaperFill * pageH / uprightH);
    x = (pageW - uprightW * scale) / 2;
    y = (pageH - uprightH * scale) / 2;
  }
  double m[6];
  orientationMatrix(image.orientation, w, h, m);
  for (double& v : m) v *= scale;
  m[4] += x;
  m[5] += y;
  std::string content = "q " + pdfNumber(m[0]) + " " + pdfNumber(m[1]) + " " +
                        pdfNumber(m[2]) + " " + pdfNumber(m[3]) + " " + pdfNumber(m[4]) +
                        " " + pdfNumber(m[5]) + " cm /Im0 Do Q\n";

  QPDFObjectHandle box = QPDFObjectHandle::newArray();
  box.appendItem(QPDFObjectHandle::newInteger(0));
  box.appendItem(QPDFObjectHandle::newInteger(0));
  box.appendItem(real(pageW));
  box.appendItem(real(pageH));
  QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
  xobjects.replaceKey("/Im0", image.xobject);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", xobjects);
  QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/MediaBox", box);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", pdf.newStream(content));
  QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
}


}  // namespace

PageSetup pageSetupFrom(std::string_view pageSize) {
  if (pageSize == "A4") return PageSetup::kA4;
  if (pageSize == "Letter") return PageSetup::kLetter;
  return PageSetup::kFit;
}

Error importImages(const std::vector<std::string>& paths,
                   const std::vector<std::string>& names, const std::string& outPath,
                   PageSetup setup, const ConvContext& ctx) {
  return guarded([&] {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.emptyPDF();
    bool sixteenBit = false;
    for (size_t i = 0; i < paths.size(); i++) {
      stopIfEnded(ctx);
      const std::string& name = i < names.size() ? names[i] : paths[i];
      ImageHeader header;
      if (Error e = readImageHeader(paths[i], &header)) abortWith(imageFailure(name, e));
      PlacedImage image;
      Error e;
      if (header.format == ImageFormat::kJPEG) {
        e = addJpeg(pdf, ctx, paths[i], name, &image);
      } else if (header.format == ImageFormat::kPNG) {
        e = addPng(pdf, ctx, paths[i], name, &image, &sixteenBit);
      } else {
        e = imageFailure(name, Error("only JPEG and PNG images can be imported"));
      }
      if (e) abortWith(e);
      addPage(pdf, image, setup);
    }
    // Through the one durable writer: the result is complete and flushed
    // when this returns, or there is none.
    writeTo(pdf, outPath, ctx, [&](QPDFWriter& writer) {
      // 16-bit samples need PDF 1.5.
      if (sixteenBit) writer.setMinimumPDFVersion("1.5");
    });
  });
}

}  // namespace vellora
