// Turning the pages of a PDF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf/conf.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// Turns the pages that `tokens` select (every page when there are none) by
// `angle` degrees clockwise, a multiple of 90, relative to each page's
// present rotation (an inherited one included), and writes the document to
// `out`. The new rotation is stored on the page itself.
Error rotatePDF(const std::string& in, const std::string& out, int64_t angle,
                const std::vector<std::string>& tokens, const PdfConf& c, const ConvContext& ctx);

}  // namespace vellora
