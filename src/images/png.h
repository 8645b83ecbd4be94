// Reading PNG files: the chunk scanner that finds a PNG's header, palette
// and image data without decoding, and a row-by-row decoder on libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "images/bytes.h"
#include "images/limits.h"
#include "util/error.h"

namespace vellora {

// The eight bytes every PNG file starts with.
extern const unsigned char kPngSignature[8];

// True for the colour type and bit depth pairs the PNG format defines.
bool validPngType(int colorType, int depth);

// What the import needs from a PNG's chunks, and where its image data lies.
struct PngInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;
  int colorType = 0;
  bool interlaced = false;
  bool transparency = false;  // a tRNS chunk
  std::string palette;        // PLTE data
  std::vector<std::pair<uint64_t, uint32_t>> idat;  // data offset, length
};

// Walks the chunks of the PNG in `f` and fills *out. A second header chunk
// is an error, so the size given is the one every reader of the file sees.
Error scanPng(FILE* f, PngInfo* out);

// libpng reports errors by longjmp. These helpers are the only frames that
// call into libpng after setjmp, and they hold nothing that needs a
// destructor, so the jump skips no C++ clean-up.
struct PngErrorSlot {
  char message[256] = "damaged PNG data";
};
void pngErrorFn(png_structp png, png_const_charp msg);
void pngWarningFn(png_structp, png_const_charp);
bool pngReadInfo(png_structp png, png_infop info, FILE* f);
bool pngStartRows(png_structp png, png_infop info);
bool pngReadRow(png_structp png, png_bytep row);
bool pngReadImage(png_structp png, png_bytepp rows);

class PngRows {
 public:
  PngRows() = default;
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;
  ~PngRows() {
    if (png_) png_destroy_read_struct(&png_, &info_, nullptr);
  }

  // Reads the header chunks. An image of more than `maxPixels` pixels, by
  // the size libpng read, fails with checkPixelLimit's error before libpng
  // allocates its row buffers.
  Error open(FILE* f, double maxPixels = kMaxImagePixels) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &slot_, pngErrorFn, pngWarningFn);
    if (!png_) return outOfMemory();
    info_ = png_create_info_struct(png_);
    if (!info_) return outOfMemory();
    if (!pngReadInfo(png_, info_, f)) return Error(slot_.message);
    if (Error e = checkPixelLimit(png_get_image_width(png_, info_),
                                  png_get_image_height(png_, info_), maxPixels))
      return e;
    if (!pngStartRows(png_, info_)) return Error(slot_.message);
    width = png_get_image_width(png_, info_);
    height = png_get_image_height(png_, info_);
    depth = png_get_bit_depth(png_, info_);
    channels = png_get_channels(png_, info_);
    interlaced = png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE;
    rowBytes = png_get_rowbytes(png_, info_);
    return Error();
  }

  bool hasAlpha() const { return channels == 2 || channels == 4; }
  int colourChannels() const { return hasAlpha() ? channels - 1 : channels; }

  // Non-interlaced images only: the next row.
  Error readRow(unsigned char* row) {
    if (!pngReadRow(png_, row)) return Error(slot_.message);
    return Error();
  }
  // Interlaced images: all rows at once (the passes need the whole image).
  Error readImage(std::vector<unsigned char*>& rows) {
    if (!pngReadImage(png_, rows.data())) return Error(slot_.message);
    return Error();
  }

  uint32_t width = 0, height = 0;
  int depth = 8, channels = 1;
  bool interlaced = false;
  size_t rowBytes = 0;

 private:
  PngErrorSlot slot_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};


}  // namespace vellora
