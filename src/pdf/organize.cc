/*
 * Builds one PDF from pages that a plan picks out of several inputs, in the plan's order; each
 * page may be turned and may appear more than once. Only the inputs the plan names are opened, and
 * every entry's input and page number is checked before anything is copied. Annotations are lifted
 * off the picked pages, the pages are copied into a fresh document, and the annotations are copied
 * afterwards. Bookmarks are read through a map of each input's first page copies, pruned and
 * written as the result's outline.
 */
#include "pdf/organize.h"

#include <map>
#include <memory>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <utility>

#include "pdf/outline.h"
#include "pdf/pages.h"

namespace vellora {
namespace {

using PageKey = std::pair<int, int>;  // input, page from 1

// Bookmarks whose page was left out give their place to their kids.
std::vector<Mark> pruned(std::vector<Mark> marks) {
  std::vector<Mark> out;
  for (auto& m : marks) {
    // Kids are pruned first, so a dropped parent hands up kids that are already cleaned. An aimed
    // bookmark with a null dest is replaced by its kids: a chapter on a left-out page leaves its
    // sections at its own level.
    m.kids = pruned(std::move(m.kids));
    if (m.aimed && m.dest.isNull()) {
      for (auto& k : m.kids) out.push_back(std::move(k));
    } else {
      out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace

Error organizePDF(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                  const std::vector<PlacedPage>& plan, const std::string& out, const PdfConf& c,
                  const ConvContext& ctx, const WrittenFn& written,
                  const std::vector<CheckedPDF*>& checked) {
  return guarded([&] {
    // Only the inputs the plan takes pages from are read.
    std::map<int, std::unique_ptr<QPDF>> docs;
    std::map<int, std::vector<QPDFPageObjectHelper>> pages;
    for (const PlacedPage& p : plan) {
      // An input index outside paths aborts the whole call before anything is opened for it.
      if (p.file < 0 || static_cast<size_t>(p.file) >= paths.size())
        abortWith(Error("couldn't read the page order"));
      // An input named by several plan entries is opened only once.
      if (docs.count(p.file)) continue;
      stopIfEnded(ctx);
      CheckedPDF* kept = static_cast<size_t>(p.file) < checked.size() ? checked[p.file] : nullptr;
      docs[p.file] = openChecked(paths[p.file], c, kept);
      pages[p.file] = copyablePages(*docs[p.file]);
    }
    for (const PlacedPage& p : plan) {
      // This check runs after all inputs are open. Pages count from 1, so page 0 or one past the
      // count is refused.
      if (p.page < 1 || static_cast<size_t>(p.page) > pages[p.file].size()) {
        const std::string& name =
            static_cast<size_t>(p.file) < names.size() ? names[p.file] : paths[p.file];
        abortWith(errorf("%s has no page %d", quote(name).c_str(), p.page));
      }
    }

    // Annotations are taken off the pages before any is copied and copied
    // once every kept page is there: a link to a page further on then finds
    // that page's copy, and a link to a page left out finds nothing.
    std::map<PageKey, std::vector<QPDFObjectHandle>> annots;
    for (const PlacedPage& p : plan) {
      const PageKey key{p.file, p.page};
      // A page placed twice is stripped once; a second visit would find /Annots already gone.
      if (annots.count(key)) continue;
      QPDFObjectHandle page = pages[p.file][static_cast<size_t>(p.page - 1)].getObjectHandle();
      std::vector<QPDFObjectHandle>& list = annots[key];
      QPDFObjectHandle a = page.getKey("/Annots");
      if (a.isArray()) {
        for (int i = 0; i < a.getArrayNItems(); ++i) {
          QPDFObjectHandle item = a.getArrayItem(i);
          if (!item.isDictionary()) continue;
          // Direct annotation dictionaries are made indirect in their source, because
          // copyForeignObject takes only indirect objects.
          list.push_back(item.isIndirect() ? item : docs[p.file]->makeIndirectObject(item));
        }
      }
      // Removing /Annots before the page copy keeps copyForeignObject from pulling the
      // annotations, and the pages they point to, in with the page.
      page.removeKey("/Annots");
    }

    QPDF result;
    result.emptyPDF();
    QPDFPageDocumentHelper resultPages(result);
    std::map<PageKey, QPDFObjectHandle> firstCopy;
    std::map<int, std::map<QPDFObjGen, QPDFObjectHandle>> pageMaps;  // per input
    std::vector<std::pair<PageKey, QPDFObjectHandle>> placed;
    for (const PlacedPage& p : plan) {
      stopIfEnded(ctx);
      const PageKey key{p.file, p.page};
      QPDFPageObjectHelper& src = pages[p.file][static_cast<size_t>(p.page - 1)];
      auto it = firstCopy.find(key);
      QPDFObjectHandle copy;
      if (it == firstCopy.end()) {
        // The first placement of a page is a full foreign copy. It is recorded in pageMaps, which
        // the bookmarks are later resolved through.
        copy = result.copyForeignObject(src.getObjectHandle());
        firstCopy[key] = copy;
        pageMaps[p.file][src.getObjectHandle().getObjGen()] = copy;
      } else {
        // A repeat shares the first copy's contents and resources through a shallow copy, but it
        // is a separate page object, so it can carry its own /Rotate.
        copy = result.makeIndirectObject(it->second.shallowCopy());
      }
      QPDFObjectHandle old = src.getObjectHandle().getKey("/Rotate");
      const long long present = old.isInteger() ? old.getIntValue() : 0;
      const long long turn = static_cast<long long>(p.turn % 360);
      // This combines the source rotation with the turn and keeps the result in 0..359. For
      // present 90 and turn -270: (90 - 270) % 360 = -180, plus 720 gives 540, and % 360 gives
      // 180. The inner sum is above -720, so adding 720 is enough to make it non-negative.
      copy.replaceKey("/Rotate",
                      QPDFObjectHandle::newInteger(((present % 360 + turn) % 360 + 720) % 360));
      // Passing false appends the page at the end, which keeps the plan's order.
      resultPages.addPage(QPDFPageObjectHelper(copy), false);
      placed.emplace_back(key, copy);
    }

    std::map<PageKey, std::vector<QPDFObjectHandle>> copiedAnnots;
    for (auto& [key, page] : placed) {
      stopIfEnded(ctx);
      std::vector<QPDFObjectHandle> list;
      auto done = copiedAnnots.find(key);
      if (done == copiedAnnots.end()) {
        for (auto& a : annots[key]) list.push_back(result.copyForeignObject(a));
        // The copies are kept so that a later repeat of this page can clone its links.
        copiedAnnots[key] = list;
      } else {
        // A page that comes again carries copies of its links; form fields
        // and notes belong to one place.
        for (auto& a : done->second) {
          if (!a.getKey("/Subtype").isNameAndEquals("/Link")) continue;
          QPDFObjectHandle again = result.makeIndirectObject(a.shallowCopy());
          // /P is set to the repeat page so that the clone names the page that holds it, not the
          // first copy.
          again.replaceKey("/P", page);
          list.push_back(again);
        }
      }
      // A page without annotations gets no /Annots key.
      if (!list.empty()) page.replaceKey("/Annots", QPDFObjectHandle::newArray(list));
    }

    std::vector<Mark> marks;
    for (auto& [file, doc] : docs) {
      QPDFOutlineDocumentHelper outlines(*doc);
      if (!outlines.hasOutlines()) continue;
      std::vector<Mark> read;
      // readMarks resolves bookmarks through this input's map of first copies; pruned then drops
      // the ones left without a destination.
      readMarks(outlines.getTopLevelOutlines(), pageMaps[file], 0, ctx, &read);
      for (auto& m : pruned(std::move(read))) marks.push_back(std::move(m));
    }
    // When no input has bookmarks, no outline is written.
    if (!marks.empty()) writeOutline(result, marks);
    writeThenFlush(result, out, ctx, nullptr, written);
  });
}

}  // namespace vellora
