/*
 * Holds the shared pixel-count test that each image reader runs before allocating pixels.
 */
#include "images/limits.h"

namespace vellora {

Error checkPixelLimit(uint64_t width, uint64_t height, double maxPixels) {
  // 20000 × 10000 is exactly 200,000,000 and passes the default limit.
  if (static_cast<double>(width) * static_cast<double>(height) <= maxPixels) return Error();
  return Error(format("is %llu×%llu pixels, which is too large. Resize it below %.0f megapixels",
                      static_cast<unsigned long long>(width),
                      static_cast<unsigned long long>(height), maxPixels / 1e6),
               ErrorKind::kTooLarge);
}

}  // namespace vellora
