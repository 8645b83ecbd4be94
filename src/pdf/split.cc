#include "pdf/split.h"

#include <algorithm>

#include "pdf/qpdf_edge.h"
#include "platform/paths.h"

namespace vellora {

Error splitPDF(const std::string& path, const std::string& dir, int64_t span, const PdfConf& c,
               const ConvContext& ctx, const std::function<void(const std::string&)>& written) {
  return guarded([&] {
    stopIfEnded(ctx);
    QPDF q;
    openPDF(q, path, c);
    std::string stem = fileName(path);
    if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".pdf") == 0) {
      stem.resize(stem.size() - 4);
    }
    std::vector<QPDFPageObjectHelper> all = copyablePages(q);
    int count = static_cast<int>(all.size());
    int64_t n = std::max<int64_t>(span, 1);
    // Spans reach the largest 64-bit value, so the chunk's end is found
    // without adding the span to a page number.
    for (int64_t lo = 1, hi = 0; lo <= count; lo = hi + 1) {
      hi = count - lo < n ? count : lo + n - 1;
      std::vector<int> pages;
      for (int64_t p = lo; p <= hi; ++p) pages.push_back(static_cast<int>(p));
      QPDF chunk;
      chunk.emptyPDF();
      copyPages(all, chunk, &pages, ctx, nullptr);
      std::string range =
          lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
      const std::string out = dir + pathSeparator() + stem + "_" + range + ".pdf";
      writeTo(chunk, out, ctx, noObjectStreams, false);
      if (written) written(out);
    }
    syncChunks(dir);
  });
}

Error extractPages(const std::string& path, const std::string& out,
                   const std::vector<std::string>& tokens, const PdfConf& c,
                   const ConvContext& ctx) {
  return guarded([&] {
    stopIfEnded(ctx);
    QPDF q;
    openPDF(q, path, c);
    std::vector<QPDFPageObjectHelper> all = copyablePages(q);
    std::vector<int> pages = selectedOrAll(tokens, static_cast<int>(all.size()));
    if (pages.empty()) {
      // Nothing selected: an empty file, which the publisher refuses with
      // its empty-file message naming the extract.
      writeEmptyFile(out);
      return;
    }
    QPDF result;
    result.emptyPDF();
    copyPages(all, result, &pages, ctx, nullptr);
    writeTo(result, out, ctx);
  });
}

}  // namespace vellora
