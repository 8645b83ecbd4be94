// The check of one uploaded image before it becomes a page.
#pragma once

#include <string>

#include "images/limits.h"
#include "util/error.h"

namespace vellora {

// Checks one saved upload and gives in *usable the path to import: the saved
// path itself for JPEG and PNG; for GIF (first frame), BMP, TIFF (first
// image) and WebP (first frame) a PNG of 8-bit straight RGBA written beside
// it as "<saved>.converted.png". Errors carry the user's sentences, naming
// the image by `sentName`. An image of more than `maxPixels` pixels is
// refused, by its header and again by the size its decoder reads, before any
// pixel is decoded (fuzzing lowers the limit to keep each run small).
Error prepareImage(const std::string& saved, const std::string& sentName, std::string* usable,
                   double maxPixels = kMaxImagePixels);

}  // namespace vellora
