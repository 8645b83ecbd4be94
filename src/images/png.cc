/*
 * Finds the parts of a PNG without decoding it, and wraps each libpng call that can fail in a
 * helper with its own setjmp. scanPng walks the chunks after the signature, recording the header,
 * palette, transparency flag and IDAT positions. The error and warning callbacks and the four
 * helpers serve PngRows, which calls pngReadInfo, then pngStartRows, then reads rows or the whole
 * image, in that order.
 */
#include "images/png.h"

#include <csetjmp>
#include <cstring>

#include "images/bytes.h"

namespace vellora {

bool validPngType(int colorType, int depth) {
  // Colour types: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with alpha; palette images
  // allow no 16-bit depth.
  switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

extern const unsigned char kPngSignature[8];
const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};


Error scanPng(FILE* f, PngInfo* out) {
  const uint64_t size = fileSize(f);
  unsigned char sig[8];
  if (!readAt(f, 0, sig, 8) || std::memcmp(sig, kPngSignature, 8) != 0)
    return Error("not a PNG file");
  uint64_t off = 8;
  bool header = false;
  for (;;) {
    unsigned char h[8];
    if (!readAt(f, off, h, 8)) return Error("the PNG ends before its last chunk");
    uint32_t len = be32(h);
    // A chunk is length, type, data and a 4-byte CRC, so it spans 12 + len bytes; lengths over
    // 2^31−1 are refused.
    if (len > 0x7FFFFFFF || off + 12 + len > size)
      return Error("the PNG ends inside a chunk");
    std::string type(reinterpret_cast<char*>(h + 4), 4);
    // IHDR must come first, so every later chunk is read against a known header.
    if (!header && type != "IHDR") return Error("the PNG doesn't start with its header");
    if (type == "IHDR") {
      if (header) return Error("the PNG has two headers");
      unsigned char d[13];
      if (len != 13 || !readAt(f, off + 8, d, 13)) return Error("broken PNG header");
      out->width = be32(d);
      out->height = be32(d + 4);
      out->depth = d[8];
      out->colorType = d[9];
      out->interlaced = d[12] == 1;
      header = true;
    } else if (type == "PLTE") {
      // At most 256 entries of three bytes each.
      if (len > 768 || len % 3 != 0) return Error("broken PNG palette");
      out->palette.resize(len);
      if (!readAt(f, off + 8, out->palette.data(), len)) return Error("broken PNG palette");
    } else if (type == "tRNS") {
      out->transparency = true;
    } else if (type == "IDAT") {
      out->idat.emplace_back(off + 8, len);
    } else if (type == "IEND") {
      // Chunks of other types are stepped over unread.
      break;
    }
    off += 12 + uint64_t{len};
  }
  if (out->idat.empty()) return Error("the PNG holds no image data");
  if (out->colorType == 3 && out->palette.empty())
    return Error("the PNG has no palette");
  return Error();
}


// Keeps libpng's message in the slot passed at creation and jumps back to the setjmp of the
// running helper, which then returns false.
void pngErrorFn(png_structp png, png_const_charp msg) {
  auto* slot = static_cast<PngErrorSlot*>(png_get_error_ptr(png));
  std::snprintf(slot->message, sizeof slot->message, "%s", msg);
  png_longjmp(png, 1);
}
// Warnings are dropped.
void pngWarningFn(png_structp, png_const_charp) {}

bool pngReadInfo(png_structp png, png_infop info, FILE* f) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  // libpng's own default refuses images over a million pixels a side; the
  // program's pixel limit is the one that counts.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);
  return true;
}

bool pngStartRows(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool pngReadRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

bool pngReadImage(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// A PNG decoded row by row: 8 or 16 bits per sample (16 kept big-endian, as
// PDF wants them), grey or RGB, with or without an alpha sample.


}  // namespace vellora
