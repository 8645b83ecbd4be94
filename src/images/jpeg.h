// JPEG on libjpeg: reading a picture's header, decoding it row by row
// (scaled down by the decoder itself where that is allowed), and encoding
// grey, RGB and CMYK pixels.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vellora {

struct JpegHeader {
  int width = 0;
  int height = 0;
  int components = 0;  // 1, 3 or 4
  bool adobe = false;  // carries Adobe's marker (how CMYK is stored)
  int quality = 0;     // the libjpeg quality its luminance table matches, 0 when unknown
};

// Reads the header of the JPEG `data`. False when it is not a JPEG libjpeg
// can read.
bool readJpegHeader(const unsigned char* data, size_t size, JpegHeader* out);

// Decodes `data` at eighths/8 of its size (1 to 8; the decoder scales in
// its transform, far cheaper than decoding whole), giving each row to
// `row` as width * components bytes: grey, RGB or CMYK as stored. *width
// and *height get the decoded size before the first row. False when the
// data is damaged: any error or warning of the decoder. `row` may throw.
bool decodeJpeg(const unsigned char* data, size_t size, int eighths, int* width, int* height,
                const std::function<void(const unsigned char* row)>& row);

// Encodes `w` x `h` pixels of `components` bytes each (1 grey, 3 RGB, 4
// CMYK, stored with Adobe's marker) at `quality` (1 to 100), progressive
// with optimised tables. False when libjpeg fails.
bool encodeJpeg(const unsigned char* pixels, int w, int h, int components, int quality,
                std::string* out);

}  // namespace vellora
