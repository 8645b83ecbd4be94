// Decoders for the image formats a PDF cannot hold as they are (GIF, BMP,
// TIFF, WebP), and the PNG encoder their pixels are written with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "images/limits.h"
#include "util/error.h"

namespace vellora {

// A decoded image: 8-bit red, green, blue and alpha, straight alpha, rows
// top to bottom. The buffer is released with the function that goes with
// the decoder that made it.
struct Rgba {
  uint32_t width = 0;
  uint32_t height = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, std::free};

  bool allocate(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    pixels.reset(static_cast<unsigned char*>(
        std::calloc(static_cast<size_t>(w) * h, 4)));
    return pixels != nullptr;
  }
};

// The first frame (GIF, WebP) or image (TIFF) of the file, as straight RGBA.
// Each decoder checks the size its library reports (the canvas, and for a
// GIF also the frame) with checkPixelLimit against `maxPixels` before
// anything is allocated for the pixels, whatever the file's header said
// before: an image over it fails with that kTooLarge error and *out stays
// empty. Other errors are the library's words.
Error decodeGif(FILE* f, Rgba* out, double maxPixels = kMaxImagePixels);
Error decodeBmp(FILE* f, Rgba* out, double maxPixels = kMaxImagePixels);
Error decodeTiff(FILE* f, Rgba* out, double maxPixels = kMaxImagePixels);
// Reads the file through a read-only mapping, not a copy.
Error decodeWebp(FILE* f, Rgba* out, double maxPixels = kMaxImagePixels);

// Encodes `img` as PNG into `f` with libpng's default settings; the error
// text is libpng's.
Error encodePng(FILE* f, const Rgba& img);

}  // namespace vellora
