// Merging PDFs, with a bookmark per input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf/conf.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// Joins the PDFs at `paths`, in order, into `out`. The result has one
// top-level bookmark per input, titled with titles[i], that opens the
// input's first page and holds the input's own bookmarks under it.
Error mergePDFs(const std::vector<std::string>& paths, const std::vector<std::string>& titles,
                const std::string& out, const PdfConf& c, const ConvContext& ctx);

}  // namespace vellora
