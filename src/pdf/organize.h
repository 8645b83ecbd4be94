// Pages of one or more PDFs put in a new order, turned or left out, in one
// new PDF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdf/check.h"
#include "pdf/conf.h"
#include "pdf/qpdf_edge.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// One page of the result: page `page` (from 1) of input `file` (from 0),
// turned by `turn` degrees (a multiple of 90, any sign) beyond its own
// rotation.
struct PlacedPage {
  int file = 0;
  int page = 0;
  int64_t turn = 0;
};

// Writes the pages of `plan`, in its order, to `out`. A page may come more
// than once; the pages it leaves out are not in the result, nor is anything
// only they used. The bookmarks of the inputs whose pages are kept come
// along, aimed at the first place their page appears; a bookmark of a page
// left out gives its place to those below it. Links and other annotations
// go with their pages (on a page that comes again, its links only). A page
// beyond the end of its input fails with "%q has no page %d", naming the
// input by names[file], before anything is written; other failures come
// back as the library gave them. `written` and `checked` as for mergePDFs.
Error organizePDF(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                  const std::vector<PlacedPage>& plan, const std::string& out, const PdfConf& c,
                  const ConvContext& ctx, const WrittenFn& written = nullptr,
                  const std::vector<CheckedPDF*>& checked = {});

}  // namespace vellora
