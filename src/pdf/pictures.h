// Lighter pictures for the compress tool: the pictures drawn on the pages
// scaled down to a resolution and stored as JPEG, everything else left as
// it was.
#pragma once

#include <qpdf/QPDF.hh>
#include <string>
#include <string_view>

#include "util/convctx.h"

namespace vellora {

// What compress does with pictures.
enum class Pictures {
  kKeep,      // nothing: the rewrite is lossless
  kSmaller,   // 150 pixels per inch, JPEG quality 80
  kSmallest,  // 96 pixels per inch, JPEG quality 65
};

// The setting a request's `pictures` field names: "smaller" or "smallest";
// anything else (missing, empty, unknown) keeps the pictures.
Pictures picturesFrom(std::string_view field);

// Makes the pictures of `q` lighter, one picture at a time. A picture
// (image XObject) is taken only when every use of it is drawn by a page's
// content, directly or through form XObjects, so that the largest size it
// is drawn at is known. Above the setting's resolution there it is scaled
// down by area averaging; a photo or scan is stored as JPEG (grey, RGB or
// CMYK as it was), other pictures losslessly, and a soft mask is scaled
// with its picture and stored losslessly. A picture at or below the
// resolution is only re-encoded as JPEG when that alone makes it smaller.
// A new picture replaces the old only when it is smaller than the old one
// would be in the lossless rewrite, so the result never grows. Image
// masks, pictures of other than 8 bits per sample, JPEG 2000, JBIG2 and
// CCITT data, a /Decode array, colour-key masks, colour spaces other than
// grey, RGB and CMYK (device, calibrated or ICC based), and damaged data
// leave a picture as it is. The new data is kept in the file at
// `spillPath` (made here, removed by the caller once the document is
// written), so memory stays in proportion to the largest picture. The
// context is checked between pictures.
void shrinkPictures(QPDF& q, Pictures how, const std::string& spillPath, const ConvContext& ctx);

}  // namespace vellora
