// The size limit that every reader of an image holds to.
#pragma once

#include <cstdint>

#include "util/error.h"

namespace vellora {

// The largest image accepted, in pixels (width times height).
inline constexpr double kMaxImagePixels = 200'000'000;

// Fails when an image of `width` x `height` pixels has more pixels than
// `maxPixels` (the product taken in double precision, so an image of exactly
// the limit passes). The error is of kind kTooLarge and reads "is W×H pixels,
// which is too large. Resize it below N megapixels": the caller puts the
// image's quoted name in front. Every reader checks the size it found itself
// with this before it allocates anything for the pixels.
Error checkPixelLimit(uint64_t width, uint64_t height, double maxPixels = kMaxImagePixels);

}  // namespace vellora
