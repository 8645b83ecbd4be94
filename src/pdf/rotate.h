// Turning the pages of a PDF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf/check.h"
#include "pdf/conf.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// Turns the pages that `tokens` select (every page when there are none) by
// `angle` degrees clockwise, a multiple of 90, relative to each page's
// present rotation (an inherited one included), and writes the document to
// `out`. The new rotation is stored on the page itself. `checked`, when it
// holds the document the intake check read of `in`, is taken instead of
// reading the file again.
Error rotatePDF(const std::string& in, const std::string& out, int64_t angle,
                const std::vector<std::string>& tokens, const PdfConf& c, const ConvContext& ctx,
                CheckedPDF* checked = nullptr);

}  // namespace vellora
