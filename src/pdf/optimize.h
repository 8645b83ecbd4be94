// Lossless compression of a PDF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf/document.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// Rewrites the PDF at `in` losslessly smaller into `out`: page resources that
// no content uses dropped, byte-identical streams (fonts, images, forms) and
// identical font objects merged into one, Flate data recompressed, objects
// packed into object streams with a cross-reference stream. Images are never
// re-encoded and page content streams are left as they are.
Error optimizePDF(const std::string& in, const std::string& out, const PdfConf& c,
                  const ConvContext& ctx);

}  // namespace vellora
