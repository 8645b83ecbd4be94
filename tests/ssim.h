// How alike two renderings look: the structural similarity index (SSIM) of
// Wang, Bovik, Sheikh and Simoncelli (2004) on 8-bit grey pictures, with the
// usual constants: an 11x11 Gaussian window of sigma 1.5, K1 0.01, K2 0.03
// and L 255, averaged over every place where the window fits whole in the
// picture. Reads the binary PGM and PPM files that pdftoppm writes, a colour
// one turned to luma (0.299 R + 0.587 G + 0.114 B). Standard library only,
// so the unit tests and the benchmark tool share it.
#pragma once

#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::test {

// A grey picture: `width` x `height` 8-bit samples, rows from the top.
struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

namespace ssim_detail {

// Skips white space and '#' comments in a PNM header from `pos`, then reads
// one decimal number; false at the end of `bytes` or on anything else.
inline bool headerNumber(std::string_view bytes, size_t& pos, long& value) {
  for (;;) {
    while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos]))) pos++;
    if (pos < bytes.size() && bytes[pos] == '#') {
      while (pos < bytes.size() && bytes[pos] != '\n' && bytes[pos] != '\r') pos++;
      continue;
    }
    break;
  }
  if (pos >= bytes.size() || bytes[pos] < '0' || bytes[pos] > '9') return false;
  value = 0;
  while (pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9') {
    value = value * 10 + (bytes[pos++] - '0');
    if (value > 1 << 30) return false;
  }
  return true;
}

// The 11 weights of the 1-D Gaussian of sigma 1.5, summing to 1; the 2-D
// window is their outer product, so it sums to 1 too.
inline std::array<double, 11> gaussianWeights() {
  std::array<double, 11> w{};
  double sum = 0;
  for (int i = 0; i < 11; i++) sum += w[i] = std::exp(-(i - 5) * (i - 5) / (2 * 1.5 * 1.5));
  for (double& v : w) v /= sum;
  return w;
}

}  // namespace ssim_detail

// Parses a binary PGM (P5) or PPM (P6) file held in `bytes` into `out`, a PPM
// turned to luma; samples of more than 8 bits (maxval above 255) are scaled to
// 8. Gives false, with the reason in `*error` when given, on any other format
// or a short or malformed file.
inline bool parsePnm(std::string_view bytes, Grey& out, std::string* error = nullptr) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6'))
    return fail("not a binary PGM (P5) or PPM (P6) file");
  const int channels = bytes[1] == '5' ? 1 : 3;
  size_t pos = 2;
  long width, height, maxval;
  if (!ssim_detail::headerNumber(bytes, pos, width) ||
      !ssim_detail::headerNumber(bytes, pos, height) ||
      !ssim_detail::headerNumber(bytes, pos, maxval))
    return fail("malformed header");
  if (width <= 0 || height <= 0 || maxval <= 0 || maxval > 65535)
    return fail("bad size or maximum value");
  // Exactly one white-space byte ends the header.
  if (pos >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[pos])))
    return fail("malformed header");
  pos++;
  const size_t sampleBytes = maxval > 255 ? 2 : 1;
  const size_t count = size_t(width) * size_t(height);
  if (bytes.size() - pos < count * channels * sampleBytes) return fail("short pixel data");

  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
  auto sample = [&](size_t i) -> double {
    unsigned v = sampleBytes == 2 ? (unsigned(p[2 * i]) << 8 | p[2 * i + 1]) : p[i];
    return maxval == 255 ? v : v * 255.0 / maxval;
  };
  out.width = int(width);
  out.height = int(height);
  out.pixels.resize(count);
  for (size_t i = 0; i < count; i++) {
    double y = channels == 1
                   ? sample(i)
                   : 0.299 * sample(3 * i) + 0.587 * sample(3 * i + 1) + 0.114 * sample(3 * i + 2);
    out.pixels[i] = uint8_t(std::lround(y < 0 ? 0 : y > 255 ? 255 : y));
  }
  return true;
}

// Reads the binary PGM or PPM file at `path` into `out` (see parsePnm).
inline bool readPnm(const std::string& path, Grey& out, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (parsePnm(bytes, out, error)) return true;
  if (error) *error = path + ": " + *error;
  return false;
}

// The mean SSIM of `a` and `b`: 1 for identical pictures, lower the less alike
// they look (it can fall below 0 for inverted ones). 0 when the sizes differ or
// the pictures are empty. A picture smaller than the window in either
// direction is compared as one window of equal weights.
inline double meanSSIM(const Grey& a, const Grey& b) {
  if (a.width != b.width || a.height != b.height || a.width <= 0 || a.height <= 0) return 0;
  const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  auto index = [&](double mx, double my, double xx, double yy, double xy) {
    double vx = xx - mx * mx, vy = yy - my * my, cov = xy - mx * my;
    return ((2 * mx * my + c1) * (2 * cov + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2));
  };
  const int w = a.width, h = a.height;
  if (w < 11 || h < 11) {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, n = double(a.pixels.size());
    for (size_t i = 0; i < a.pixels.size(); i++) {
      double x = a.pixels[i], y = b.pixels[i];
      sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
    }
    return index(sx / n, sy / n, sxx / n, syy / n, sxy / n);
  }

  // The window is separable: a pass along each row gives, for every row and
  // every column where the window fits, the weighted sums of x, y, x*x, y*y
  // and x*y; a pass down the columns of those finishes the 2-D sums.
  static const std::array<double, 11> g = ssim_detail::gaussianWeights();
  const int ow = w - 10, oh = h - 10;
  std::vector<double> rows(size_t(ow) * size_t(h) * 5);
  for (int y = 0; y < h; y++) {
    const uint8_t* ra = &a.pixels[size_t(y) * w];
    const uint8_t* rb = &b.pixels[size_t(y) * w];
    double* out = &rows[size_t(y) * ow * 5];
    for (int x = 0; x < ow; x++) {
      double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
      for (int k = 0; k < 11; k++) {
        double p = ra[x + k], q = rb[x + k], gk = g[k];
        sx += gk * p, sy += gk * q, sxx += gk * p * p, syy += gk * q * q, sxy += gk * p * q;
      }
      double* o = out + size_t(x) * 5;
      o[0] = sx, o[1] = sy, o[2] = sxx, o[3] = syy, o[4] = sxy;
    }
  }
  double total = 0;
  std::array<double, 5> s;
  for (int y = 0; y < oh; y++) {
    for (int x = 0; x < ow; x++) {
      s.fill(0);
      for (int k = 0; k < 11; k++) {
        const double* r = &rows[(size_t(y + k) * ow + x) * 5];
        for (int j = 0; j < 5; j++) s[j] += g[k] * r[j];
      }
      total += index(s[0], s[1], s[2], s[3], s[4]);
    }
  }
  return total / (double(ow) * double(oh));
}

}  // namespace vellora::test
