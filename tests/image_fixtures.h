// Pictures for the image tests: pixels read and written with libpng, a
// pattern whose every pixel differs, and ImageMagick (from Debian) to make
// the other formats.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace vellora::test {

// A picture as 8-bit RGBA samples, rows from the top.
struct Pixels {
  uint32_t w = 0, h = 0;
  std::vector<unsigned char> rgba;
  const unsigned char* at(uint32_t x, uint32_t y) const { return &rgba[(size_t{y} * w + x) * 4]; }
};

// The PNG at `path` as 8-bit RGBA; a file libpng cannot read fails the
// running test and gives an empty picture.
inline Pixels readPng(const std::string& path) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  Pixels p;
  if (!png_image_begin_read_from_file(&pi, path.c_str())) {
    ADD_FAILURE() << path << ": " << pi.message;
    return p;
  }
  pi.format = PNG_FORMAT_RGBA;
  p.w = pi.width;
  p.h = pi.height;
  p.rgba.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, p.rgba.data(), 0, nullptr))
    ADD_FAILURE() << path << ": " << pi.message;
  return p;
}

// Writes `p` as an 8-bit RGBA PNG at `path`.
inline void writePng(const std::string& path, const Pixels& p) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = p.w;
  pi.height = p.h;
  pi.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&pi, path.c_str(), 0, p.rgba.data(), 0, nullptr))
      << pi.message;
}

// A small picture whose every pixel differs, so a shifted, mirrored or
// mixed-up conversion shows. With `alpha`, pixels run through fully
// transparent, half and fully opaque.
inline Pixels pattern(uint32_t w, uint32_t h, bool alpha) {
  Pixels p{w, h, std::vector<unsigned char>(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      unsigned char* q = &p.rgba[(size_t{y} * w + x) * 4];
      q[0] = static_cast<unsigned char>(x * 40 + 10);
      q[1] = static_cast<unsigned char>(y * 50 + 20);
      q[2] = static_cast<unsigned char>((x + y) * 30 + 5);
      q[3] = alpha ? static_cast<unsigned char>(((x + 2 * y) % 3) * 127 + ((x + 2 * y) % 3 == 2))
                   : 255;
    }
  }
  return p;
}

// `v` as four bytes, the most significant first, as PNG stores numbers.
inline std::string bigEndian32(uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// One PNG chunk: its length, type, data and checksum.
inline std::string pngChunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return bigEndian32(static_cast<uint32_t>(data.size())) + body +
         bigEndian32(static_cast<uint32_t>(crc));
}

// Runs ImageMagick's convert with `args`; a failure fails the running test.
inline void magick(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/convert");
  auto r = runCommand(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace vellora::test
