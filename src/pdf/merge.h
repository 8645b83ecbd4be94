// Merging PDFs, with a bookmark per input.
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

// Joins the PDFs at `paths`, in order, into `out`. The result has one
// top-level bookmark per input, titled with titles[i], that opens the
// input's first page and holds the input's own bookmarks under it.
// `written`, when given, is called with `out` once the file is complete and
// before it is flushed, which this does before it returns. *checked[i],
// when given and holding the document the intake check read of paths[i],
// is taken instead of reading the file again.
Error mergePDFs(const std::vector<std::string>& paths, const std::vector<std::string>& titles,
                const std::string& out, const PdfConf& c, const ConvContext& ctx,
                const std::function<void(const std::string&)>& written = nullptr,
                const std::vector<CheckedPDF*>& checked = {});

}  // namespace vellora
