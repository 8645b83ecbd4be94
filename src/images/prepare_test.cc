/*
 * Tests for the image intake step, using images written by libpng or the magick helper into a
 * temporary folder. readImageHeader must identify the format and size from the file's bytes.
 * prepareImage must return the saved path unchanged for JPEG and PNG, and for other formats a
 * converted PNG beside it. It must refuse unreadable or oversized files with exact messages,
 * decode only the first picture to 8-bit RGBA, and report files that decode partway.
 */
#include "images/prepare.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "image_fixtures.h"
#include "images/header.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::magick;
using test::pattern;
using test::Pixels;
using test::readFile;
using test::readPng;
using test::TempDir;
using test::writeFile;
using test::writePng;

// A PNG made of a signature and a header chunk only: enough for the size
// check, nothing to decode.
std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  // Sixteen bytes: the 8-byte signature, the 4-byte chunk length 13, then the chunk type, so width
  // starts at offset 16.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  // Width then height, each as four big-endian bytes at offsets 16 to 23. That puts bit depth at
  // 24, colour type at 25, compression at 26, filter at 27 and interlace at 28, which the refusal
  // cases overwrite.
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  s += std::string("\x08\x02\0\0\0", 5);  // 8-bit RGB, not interlaced
  s += std::string(4, '\0');              // checksum, never read
  return s;
}

TEST(PrepareImage, RecognisesFormatsByContent) {
  TempDir dir;
  writePng(dir / "src.png", pattern(6, 4, true));
  // Each target is written from the same 6×4 source, with magick options placed before the
  // prefixed output name.
  struct Case {
    std::vector<std::string> magickArgs;  // source options, then the target
    ImageFormat format;
    bool converted;
  } cases[] = {
      {{"-quality", "90", "JPG:" + dir / "a"}, ImageFormat::kJPEG, false},
      {{"-interlace", "JPEG", "JPG:" + dir / "b"}, ImageFormat::kJPEG, false},
      {{"PNG24:" + dir / "c"}, ImageFormat::kPNG, false},
      {{"GIF:" + dir / "d"}, ImageFormat::kGIF, true},
      {{"BMP3:" + dir / "e"}, ImageFormat::kBMP, true},
      {{"TIFF:" + dir / "f"}, ImageFormat::kTIFF, true},
      {{"TIFF64:" + dir / "g"}, ImageFormat::kTIFF, true},
      {{"-define", "webp:lossless=true", "WEBP:" + dir / "h"}, ImageFormat::kWebP, true},
      {{"WEBP:" + dir / "i"}, ImageFormat::kWebP, true},
  };
  for (auto& c : cases) {
    std::vector<std::string> args{dir / "src.png"};
    args.insert(args.end(), c.magickArgs.begin(), c.magickArgs.end());
    magick(args);
    // Saved under a name that says nothing about the format.
    std::string target = c.magickArgs.back();
    // Drops the format prefix, so "GIF:/tmp/x/d" gives "/tmp/x/d": the file has no extension, and
    // only its content can reveal the format.
    std::string saved = target.substr(target.find(':') + 1);
    ImageHeader h;
    ASSERT_FALSE(readImageHeader(saved, &h)) << target;
    EXPECT_EQ(h.format, c.format) << target;
    EXPECT_EQ(h.width, 6u) << target;
    EXPECT_EQ(h.height, 4u) << target;
    std::string usable;
    // The display name differs from the saved name, so the result path must derive from the saved
    // path alone.
    Error err = prepareImage(saved, "photo.png", &usable);
    ASSERT_FALSE(err) << target << ": " << err.message();
    // JPEG and PNG pass through as they are; every other format gets a PNG written next to it
    // under the saved name plus ".converted.png".
    EXPECT_EQ(usable, c.converted ? saved + ".converted.png" : saved) << target;
  }
}

TEST(PrepareImage, RefusesUnreadableAndOversizedImages) {
  TempDir dir;
  const std::string unreadable =
      "\"photo.png\" isn't a readable image (supported: JPG, PNG, GIF, BMP, TIFF, WEBP)";
  // GIF and BMP headers that claim a huge size and hold nothing else: the
  // size check must answer before any decoder would notice the missing data.
  std::string bigGif = std::string("GIF89a\xff\xff\xff\xff\0\0\0", 13);
  std::string bigBmp = std::string("BM") + std::string(12, '\0') + std::string("\x28\0\0\0", 4) +
                       std::string("\x40\x9c\0\0\x10\x27\0\0", 8) + std::string(16, '\0');
  // The limit is inclusive: 20000×10000 is exactly 200,000,000 pixels and passes, while
  // 20001×10000 is 200,010,000 and is refused.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // "" when the image passes
  } cases[] = {
      {"text", "just some words\n", unreadable},
      {"empty file", "", unreadable},
      {"cut JPEG", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), unreadable},
      {"PNG signature only", std::string("\x89PNG\r\n\x1a\n", 8), unreadable},
      {"PNG of an unknown compression method", pngHeaderOnly(6, 4).replace(26, 1, "\x01"),
       unreadable},
      {"PNG of an unknown filter method", pngHeaderOnly(6, 4).replace(27, 1, "\x01"), unreadable},
      {"too large", pngHeaderOnly(20001, 10000),
       "\"photo.png\" is 20001×10000 pixels, which is too large. Resize it below 200 megapixels"},
      {"at the limit", pngHeaderOnly(20000, 10000), ""},
      {"huge GIF", bigGif,
       "\"photo.png\" is 65535×65535 pixels, which is too large. Resize it below 200 megapixels"},
      // stb would try such a file as other formats, TGA among them.
      {"BMP of a header size the BMP decoder doesn't know",
       std::string(bigBmp)
           .replace(14, 4, std::string("\x40\0\0\0", 4))
           .replace(18, 8, std::string("\x04\0\0\0\x04\0\0\0", 8)),
       unreadable},
      {"huge BMP", bigBmp,
       "\"photo.png\" is 40000×10000 pixels, which is too large. Resize it below 200 megapixels"},
  };
  for (auto& c : cases) {
    // Every case reuses one file name, overwritten each time, so leftovers from earlier cases
    // cannot matter.
    std::string saved = dir / "000.png";
    writeFile(saved, c.bytes);
    std::string usable;
    Error err = prepareImage(saved, "photo.png", &usable);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
      // A PNG that passes is not converted, so the usable path is the saved one.
      EXPECT_EQ(usable, saved) << c.what;
    } else {
      EXPECT_EQ(err.message(), c.message) << c.what;
    }
  }
  // A missing file gives the file system's error, not the format message.
  std::string usable;
  Error err = prepareImage(dir / "gone.png", "photo.png", &usable);
  ASSERT_TRUE(err);
  // rfind with position 0 tests only for a prefix, here the verb the file system error is wrapped
  // with.
  EXPECT_EQ(err.message().rfind("open ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("no such file"), std::string::npos) << err.message();
}

TEST(PrepareImage, ConvertsFirstImageToStraightRgbaPng) {
  TempDir dir;
  const Pixels opaque = pattern(6, 4, false), clear = pattern(6, 4, true);
  writePng(dir / "opaque.png", opaque);
  writePng(dir / "clear.png", clear);
  Pixels other = pattern(6, 4, false);
  // 255 - v never equals v, so every byte of the second picture differs from the first, and
  // returning the wrong frame fails the comparison.
  for (auto& v : other.rgba) v = 255 - v;
  writePng(dir / "other.png", other);

  // An animated GIF and a two-image TIFF: the first picture counts.
  magick({dir / "opaque.png", dir / "other.png", "-loop", "0", dir / "anim.gif"});
  magick({dir / "clear.png", dir / "other.png", dir / "two.tiff"});
  magick({dir / "opaque.png", "BMP3:" + dir / "24bit.bmp"});
  magick({dir / "clear.png", "BMP:" + dir / "32bit.bmp"});
  magick({dir / "clear.png", "-define", "webp:lossless=true", "-define", "webp:exact=true",
          dir / "lossless.webp"});
  magick({"-delay", "10", dir / "clear.png", "-delay", "10", dir / "other.png", "-define",
          "webp:lossless=true", "-define", "webp:exact=true", dir / "anim.webp"});
  struct Case {
    const char* file;
    const Pixels* want;
  } cases[] = {
      {"anim.gif", &opaque}, {"two.tiff", &clear},      {"24bit.bmp", &opaque},
      {"32bit.bmp", &clear}, {"lossless.webp", &clear}, {"anim.webp", &clear},
  };
  for (auto& c : cases) {
    std::string usable;
    Error err = prepareImage(dir / c.file, c.file, &usable);
    ASSERT_FALSE(err) << c.file << ": " << err.message();
    ASSERT_EQ(usable, dir / c.file + ".converted.png");
    png_image pi;
    // libpng's simplified API needs a zeroed struct with its version set before reading begins.
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&pi, usable.c_str()));
    // Only the header is read here; this rules out grey, palette or 16-bit output.
    EXPECT_EQ(pi.format, PNG_FORMAT_RGBA) << c.file << ": 8-bit RGBA expected";
    png_image_free(&pi);
    Pixels got = readPng(usable);
    ASSERT_EQ(got.w, c.want->w) << c.file;
    ASSERT_EQ(got.h, c.want->h) << c.file;
    for (uint32_t y = 0; y < got.h; y++)
      for (uint32_t x = 0; x < got.w; x++) {
        const unsigned char *g = got.at(x, y), *w = c.want->at(x, y);
        EXPECT_EQ(g[3], w[3]) << c.file << " alpha at " << x << "," << y;
        // Colour is checked only where the expected pixel is visible; a fully transparent pixel's
        // colour is not compared, and its alpha is already checked above.
        if (w[3] != 0) {
          EXPECT_TRUE(std::equal(g, g + 3, w)) << c.file << " colour at " << x << "," << y << ": "
                                               << int{g[0]} << " " << int{g[1]} << " " << int{g[2]};
        }
      }
  }
}

TEST(PrepareImage, ReportsImagesThatCannotBeDecoded) {
  TempDir dir;
  writePng(dir / "src.png", pattern(60, 40, false));
  magick({dir / "src.png", dir / "whole.gif"});
  std::string gif = readFile(dir / "whole.gif");
  // Half the GIF keeps its header, so the format is recognised and the failure comes from
  // decoding. The message therefore uses the display name "anim.gif", not the file's path.
  writeFile(dir / "cut.gif", gif.substr(0, gif.size() / 2));
  std::string usable;
  Error err = prepareImage(dir / "cut.gif", "anim.gif", &usable);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("couldn't read \"anim.gif\": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace vellora
