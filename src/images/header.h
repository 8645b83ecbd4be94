// Recognising an image file by its content and reading its size from its
// header, without decoding a pixel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "util/error.h"

namespace vellora {

enum class ImageFormat { kJPEG, kPNG, kGIF, kBMP, kTIFF, kWebP };

// What the leading bytes of an image file tell.
struct ImageHeader {
  ImageFormat format = ImageFormat::kJPEG;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Recognises the format of the file at `path` by its content (never its name)
// and reads the width and height from its header, without decoding a pixel.
// An error is either the file system's (open failed: `*openFailed` is set
// when given) or a short technical reason for a file that is not an image of
// an accepted format, or whose header is broken. Where a header names a size
// twice (repeated TIFF tags), the larger is given, so that a size check on it
// holds for whichever one a decoder takes.
Error readImageHeader(const std::string& path, ImageHeader* out,
                      bool* openFailed = nullptr);

// The facts of a JPEG that the import needs, read from its markers up to the
// frame header.
struct JpegInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;     // 1 grey, 3 colour, 4 CMYK or YCCK
  int precision = 0;      // bits per sample
  int sofMarker = 0;      // 0xC0..0xCF, the frame type
  bool adobe = false;     // an Adobe APP14 segment is present
  int orientation = 1;    // EXIF orientation, 1..8; 1 when absent or invalid
};

// Reads the markers of the open JPEG file `f` up to its frame header.
Error scanJpeg(FILE* f, JpegInfo* out);

// Reads the markers of the JPEG at `path` up to its frame header.
Error readJpegInfo(const std::string& path, JpegInfo* out);

}  // namespace vellora
