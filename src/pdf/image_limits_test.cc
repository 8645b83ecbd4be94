// The pixel limit holds for every reader of an image: the header check, each
// decoder by the size its own library reads, and the PNG rows of the import.
// The files are headers that claim a size and carry no pixels; a reader that
// allocated or decoded before checking would answer with something else.
#include <gtest/gtest.h>

#include <string>

#include "image_fixtures.h"
#include "images/bytes.h"
#include "images/decode.h"
#include "images/header.h"
#include "images/limits.h"
#include "images/png.h"
#include "images/prepare.h"
#include "pdf/image_import.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::bigEndian32;
using test::pngChunk;
using test::TempDir;
using test::writeFile;

std::string le16s(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32s(uint32_t v) { return le16s(v & 0xFFFF) + le16s(v >> 16); }

std::string tooLarge(const std::string& name, uint32_t w, uint32_t h) {
  return "\"" + name + "\" is " + std::to_string(w) + "×" + std::to_string(h) +
         " pixels, which is too large. Resize it below 200 megapixels";
}

// A grey 8-bit TIFF whose directory gives ImageWidth and ImageLength twice:
// once as 20001 x 10000 (LONG) and once as 2 x 2 (SHORT), the large pair first
// when `largeFirst`. libtiff takes the first of repeated tags.
std::string tiffWithRepeatedSize(bool largeFirst) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  std::vector<Entry> large = {{256, 4, 20001}, {257, 4, 10000}};
  std::vector<Entry> small = {{256, 3, 2}, {257, 3, 2}};
  std::vector<Entry> entries = largeFirst ? large : small;
  entries.insert(entries.end(), (largeFirst ? small : large).begin(),
                 (largeFirst ? small : large).end());
  const uint32_t dataAt = 8 + 2 + 12 * 11 + 4;
  for (Entry e : std::vector<Entry>{{258, 3, 8},
                                    {259, 3, 1},
                                    {262, 3, 1},
                                    {273, 4, dataAt},
                                    {277, 3, 1},
                                    {278, 3, 2},
                                    {279, 4, 4}})
    entries.push_back(e);
  std::string s = "II" + le16s(42) + le32s(8) + le16s(static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries)
    s += le16s(e.tag) + le16s(e.type) + le32s(1) +
         (e.type == 3 ? le16s(e.value) + le16s(0) : le32s(e.value));
  s += le32s(0);                      // no next directory
  return s + std::string(4, '\x80');  // the 2 x 2 pixels
}

std::string ihdr(uint32_t w, uint32_t h) {
  return pngChunk("IHDR", bigEndian32(w) + bigEndian32(h) + std::string("\x08\x02\0\0\0", 5));
}

// A PNG that libpng reads up to its image data: signature, the header
// chunks given, an empty IDAT and the end.
std::string pngWith(const std::string& headers) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + headers + pngChunk("IDAT", "") +
         pngChunk("IEND", "");
}

// A GIF whose logical screen is `sw` x `sh` and whose first frame is `fw` x
// `fh`, with a two-colour local table and no image data.
std::string gif(uint32_t sw, uint32_t sh, uint32_t fw, uint32_t fh) {
  return "GIF89a" + le16s(sw) + le16s(sh) + std::string("\0\0\0", 3) + "," + le16s(0) + le16s(0) +
         le16s(fw) + le16s(fh) + std::string("\x80\0\0\0\xff\xff\xff", 7) +
         std::string("\x02\x02\x4c\x01\x00;", 6);
}

// A BMP (BITMAPINFOHEADER, 32 bits) header of the given size and nothing
// else.
std::string bmp(uint32_t w, uint32_t h) {
  return "BM" + le32s(54) + le32s(0) + le32s(54) + le32s(40) + le32s(w) + le32s(h) + le16s(1) +
         le16s(32) + std::string(24, '\0');
}

// A lossless WebP whose bitstream header says `w` x `h` (up to 16384 each).
std::string webpLossless(uint32_t w, uint32_t h) {
  std::string vp8l = "\x2f" + le32s((w - 1) | ((h - 1) << 14));
  std::string chunk = "VP8L" + le32s(static_cast<uint32_t>(vp8l.size())) + vp8l + '\0';
  return "RIFF" + le32s(static_cast<uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

// An animated WebP with a `w` x `h` canvas and no frames.
std::string webpAnimation(uint32_t w, uint32_t h) {
  auto u24 = [](uint32_t v) { return le32s(v).substr(0, 3); };
  std::string vp8x = "VP8X" + le32s(10) + std::string("\x02\0\0\0", 4) + u24(w - 1) + u24(h - 1);
  std::string anim = "ANIM" + le32s(6) + std::string(6, '\0');
  return "RIFF" + le32s(static_cast<uint32_t>(4 + vp8x.size() + anim.size())) + "WEBP" + vp8x +
         anim;
}

TEST(PixelLimit, HoldsAtTheLimitAndRefusesPastIt) {
  EXPECT_FALSE(checkPixelLimit(20000, 10000));
  EXPECT_FALSE(checkPixelLimit(1, 200'000'000));
  Error e = checkPixelLimit(20001, 10000);
  EXPECT_EQ(e.kind(), ErrorKind::kTooLarge);
  EXPECT_EQ(e.message(),
            "is 20001×10000 pixels, which is too large. Resize it below 200 megapixels");
  // Products past 64 bits are still refused, not wrapped round.
  EXPECT_TRUE(checkPixelLimit(UINT32_MAX, UINT32_MAX));
}

TEST(PixelLimit, TiffWithRepeatedSizeTagsIsRefused) {
  TempDir dir;
  for (bool largeFirst : {true, false}) {
    std::string saved = dir / "000.tif";
    writeFile(saved, tiffWithRepeatedSize(largeFirst));
    std::string usable;
    Error err = prepareImage(saved, "scan.tif", &usable);
    EXPECT_EQ(err.message(), tooLarge("scan.tif", 20001, 10000)) << "large first: " << largeFirst;
    EXPECT_TRUE(usable.empty());
    EXPECT_FALSE(test::exists(saved + ".converted.png"));
  }
}

// Each decoder on its own, as prepareImage calls it after the header check:
// the size its library reads is held to the limit before a pixel buffer
// exists, so the result stays empty.
TEST(PixelLimit, EveryDecoderChecksTheSizeItReads) {
  TempDir dir;
  using Decoder = Error (*)(FILE*, Rgba*, double);
  struct Case {
    const char* what;
    std::string bytes;
    Decoder decode;
    uint32_t w, h;  // the size in the message
  } cases[] = {
      {"TIFF, large size first of two", tiffWithRepeatedSize(true), decodeTiff, 20001, 10000},
      {"GIF screen", gif(65535, 65535, 1, 1), decodeGif, 65535, 65535},
      {"GIF frame larger than its screen", gif(10, 10, 65535, 65535), decodeGif, 65535, 65535},
      {"BMP", bmp(40000, 10000), decodeBmp, 40000, 10000},
      {"lossless WebP", webpLossless(16384, 16384), decodeWebp, 16384, 16384},
      {"animated WebP canvas", webpAnimation(20001, 10000), decodeWebp, 20001, 10000},
  };
  for (auto& c : cases) {
    writeFile(dir / "img", c.bytes);
    File f;
    ASSERT_FALSE(openFile(dir / "img", &f));
    Rgba out;
    Error err = c.decode(f.get(), &out, kMaxImagePixels);
    EXPECT_EQ(err.kind(), ErrorKind::kTooLarge) << c.what << ": " << err.message();
    EXPECT_EQ(err.wrap("\"x\" ").message(), tooLarge("x", c.w, c.h)) << c.what;
    EXPECT_TRUE(out.pixels == nullptr) << c.what;
  }
}

TEST(PixelLimit, PngRowsAndChunksAgreeOnOneSize) {
  TempDir dir;
  // libpng's reading of the header is checked before it makes row buffers.
  writeFile(dir / "big.png", pngWith(ihdr(20001, 10000)));
  File f;
  ASSERT_FALSE(openFile(dir / "big.png", &f));
  PngRows rows;
  Error err = rows.open(f.get());
  EXPECT_EQ(err.kind(), ErrorKind::kTooLarge) << err.message();
  EXPECT_EQ(err.wrap("\"x\" ").message(), tooLarge("x", 20001, 10000));

  // A second header chunk could tell the import another size than the one
  // checked: the chunk scanner refuses it, and so does the import.
  writeFile(dir / "two.png", pngWith(ihdr(6, 4) + ihdr(20001, 10000)));
  ASSERT_FALSE(openFile(dir / "two.png", &f));
  PngInfo info;
  EXPECT_EQ(scanPng(f.get(), &info).message(), "the PNG has two headers");
  Error imported = importImages({dir / "two.png"}, {"two.png"}, dir / "out.pdf", PageSetup::kFit,
                                ConvContext::unbounded());
  EXPECT_EQ(imported.message(), "\"two.png\": the PNG has two headers");
  EXPECT_FALSE(test::exists(dir / "out.pdf"));
}

}  // namespace
}  // namespace vellora
