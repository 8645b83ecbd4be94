#include "pdf/rotate.h"

#include "pdf/pages.h"
#include "pdf/qpdf_edge.h"

namespace vellora {

Error rotatePDF(const std::string& in, const std::string& out, int64_t angle,
                const std::vector<std::string>& tokens, const PdfConf& c, const ConvContext& ctx,
                CheckedPDF* checked) {
  return guarded([&] {
    if (angle % 90 != 0) abortWith(errorf("%lld is not a multiple of 90", (long long)angle));
    stopIfEnded(ctx);
    std::unique_ptr<QPDF> read = openChecked(in, c, checked);
    QPDF& q = *read;
    // The catalogue stays as it is, with the bookmarks, forms and names that
    // a copy of the pages into a fresh document would lose; only what a
    // stray trailer key reached is left behind.
    freshTrailer(q);
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(q).getAllPages();
    int64_t turn = ((angle % 360) + 360) % 360;
    for (int n : selectedOrAll(tokens, static_cast<int>(pages.size()))) {
      stopIfEnded(ctx);
      auto& page = pages[static_cast<size_t>(n - 1)];
      // The present rotation may come from the page tree; the sum is stored
      // on the page itself, which then no longer depends on it.
      QPDFObjectHandle old = page.getAttribute("/Rotate", false);
      long long present = old.isInteger() ? old.getIntValue() : 0;
      long long next = (((present % 360) + turn) % 360 + 360) % 360;
      page.getObjectHandle().replaceKey("/Rotate", QPDFObjectHandle::newInteger(next));
    }
    writeTo(q, out, ctx);
  });
}

}  // namespace vellora
