// The image header readers on any file: format sniffing and sizes (PNG,
// JPEG, GIF, BMP, TIFF and BigTIFF, WebP), the JPEG marker walk with its
// EXIF orientation, and the PNG chunk scanner.
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "images/bytes.h"
#include "images/header.h"
#include "images/png.h"

using namespace vellora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::writeInput("image", data, size);
  ImageHeader header;
  if (!readImageHeader(path, &header) && (header.width == 0 || header.height == 0)) std::abort();
  JpegInfo jpeg;
  if (!readJpegInfo(path, &jpeg) && (jpeg.orientation < 1 || jpeg.orientation > 8)) std::abort();
  File f;
  if (openFile(path, &f)) std::abort();
  PngInfo png;
  if (!scanPng(f.get(), &png)) {
    for (const auto& [offset, length] : png.idat)
      if (offset + length > size) std::abort();
  }
  return 0;
}
