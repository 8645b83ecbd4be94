/*
 * Moves pages between qpdf documents: copyablePages readies a source's pages, selectedOrAll turns
 * page-list tokens into 1-based numbers, and copyPages appends foreign copies of the chosen pages
 * to a destination.
 */
#include "pdf/pages.h"

#include <qpdf/QPDFPageDocumentHelper.hh>

#include "pdf/page_list.h"
#include "pdf/qpdf_edge.h"
#include "platform/paths.h"

namespace vellora {

std::vector<QPDFPageObjectHelper> copyablePages(QPDF& src) {
  QPDFPageDocumentHelper pages(src);
  // Done before the pages are handed out, so a later copy of a page carries the tree's rotation
  // and boxes with it.
  pages.pushInheritedAttributesToPage();
  return pages.getAllPages();
}

void copyPages(std::vector<QPDFPageObjectHelper>& pages, QPDF& dst, const std::vector<int>* only,
               const ConvContext& ctx, std::map<QPDFObjGen, QPDFObjectHandle>* pageMap,
               QPDFObjectHandle* first) {
  QPDFPageDocumentHelper dstPages(dst);
  auto add = [&](QPDFPageObjectHelper& page) {
    // Checked before each page, so an ended context stops a long copy between pages.
    stopIfEnded(ctx);
    QPDFObjectHandle copy = dst.copyForeignObject(page.getObjectHandle());
    dstPages.addPage(QPDFPageObjectHelper(copy), false);
    if (pageMap) (*pageMap)[page.getObjectHandle().getObjGen()] = copy;
    // Only the first copy is recorded: once *first is no longer null it is left as it is.
    if (first && first->isNull()) *first = copy;
  };
  if (only) {
    // Numbers in `only` are 1-based; at() throws for one outside the pages, including 0.
    for (int n : *only) add(pages.at(static_cast<size_t>(n - 1)));
  } else {
    for (auto& page : pages) add(page);
  }
}

std::vector<int> selectedOrAll(const std::vector<std::string>& tokens, int count) {
  std::vector<int> pages;
  if (tokens.empty()) {
    for (int i = 1; i <= count; ++i) pages.push_back(i);
  } else if (Error e = selectPages(tokens, count, &pages)) {
    abortWith(std::move(e));
  }
  return pages;
}

std::string fileName(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !isPathSeparator(path[i - 1])) i--;
  return path.substr(i);
}

}  // namespace vellora
