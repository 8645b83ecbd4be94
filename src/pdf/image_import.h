// Images as pages of a new PDF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// How images are laid on their pages.
enum class PageSetup {
  kFit,     // each page exactly the image's size, one pixel per point
  kA4,      // A4 portrait, image fitted within 0.92 of the page and centred
  kLetter,  // US Letter portrait, the same
};

// The page setup named by the form's pageSize value: only exactly "A4" or
// "Letter" name a paper size; anything else, empty included, means kFit.
PageSetup pageSetupFrom(std::string_view pageSize);

// Writes a new PDF at `outPath` with one page per image, in the order given.
// Every path must be a JPEG or PNG file. JPEG data goes in unchanged (its
// EXIF orientation applied by the page's drawing, not by re-encoding); PNG
// data goes in without decoding where the PDF filters can express it, else
// decoded and compressed losslessly, with any transparency as a soft mask.
// `names` (same length) name the images in errors. `ctx` bounds the work;
// when it ends, its own error is returned. No file is left on failure.
Error importImages(const std::vector<std::string>& paths,
                   const std::vector<std::string>& names,
                   const std::string& outPath, PageSetup setup,
                   const ConvContext& ctx);

}  // namespace vellora
