// Splitting a PDF into chunks, and extracting selected pages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pdf/check.h"
#include "pdf/conf.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// Cuts the PDF at `path` into chunks of `span` pages (at least 1; the last
// may be shorter) written into the folder `dir` as "<stem>_<range>.pdf":
// stem is the input's file name without ".pdf", range the page number of a
// one-page chunk or "first-last". 000.pdf of 5 pages by 2 gives 000_1-2.pdf,
// 000_3-4.pdf, 000_5.pdf. `written`, when given, is called with each
// chunk's path as soon as the chunk is complete (not yet flushed: every
// chunk is flushed at once before this returns). `checked`, when it holds
// the document the intake check read of `path`, is taken instead of reading
// the file again.
Error splitPDF(const std::string& path, const std::string& dir, int64_t span, const PdfConf& c,
               const ConvContext& ctx,
               const std::function<void(const std::string&)>& written = nullptr,
               CheckedPDF* checked = nullptr);

// Writes the pages that `tokens` select, in ascending order, to `out`. When
// they select no page, `out` is written as an empty file (which the
// publisher then refuses with its empty-file message). `checked` as for
// splitPDF.
Error extractPages(const std::string& path, const std::string& out,
                   const std::vector<std::string>& tokens, const PdfConf& c,
                   const ConvContext& ctx, CheckedPDF* checked = nullptr);

}  // namespace vellora
