/*
 * Carries bookmarks from a source outline into a new document. readMarks walks the source items
 * into a tree of Mark values, and copyDest re-aims each destination at the copied page found in
 * pageMap, so pageMap must be filled before reading. writeOutline then rebuilds that tree in q
 * through writeMarks and replaces the catalog's /Outlines. shownBelow supplies the /Count each
 * written item reports.
 */
#include "pdf/outline.h"

#include "pdf/qpdf_edge.h"

namespace vellora {

// Each kid counts once, plus everything it shows itself when it is open. For example, two kids
// where the first is open with three leaf kids gives 1+3 + 1 = 5.
int64_t shownBelow(const Mark& m) {
  int64_t n = 0;
  for (const auto& k : m.kids) n += 1 + (k.open ? shownBelow(k) : 0);
  return n;
}

namespace {

// The destination array of a bookmark, re-aimed at the copy of its page.
QPDFObjectHandle copyDest(QPDFOutlineObjectHelper& item,
                          const std::map<QPDFObjGen, QPDFObjectHandle>& pageMap) {
  QPDFObjectHandle page = item.getDestPage();
  // A bookmark whose page is not an indirect page object, or whose page has no copy (a page left
  // out), gets a null destination.
  if (!page.isIndirect()) return QPDFObjectHandle::newNull();
  auto it = pageMap.find(page.getObjGen());
  if (it == pageMap.end()) return QPDFObjectHandle::newNull();
  QPDFObjectHandle dest = item.getDest();
  std::vector<QPDFObjectHandle> items{it->second};
  // The view after the page is kept only when every later item is a direct name, number or null.
  // Anything else, including a one-item array, becomes /XYZ with null left, top and zoom.
  bool plain = dest.isArray() && dest.getArrayNItems() >= 2;
  for (int i = 1; plain && i < dest.getArrayNItems(); ++i) {
    QPDFObjectHandle v = dest.getArrayItem(i);
    if (v.isIndirect() || !(v.isName() || v.isNumber() || v.isNull())) plain = false;
    items.push_back(v);
  }
  if (!plain) {
    items = {it->second, QPDFObjectHandle::newName("/XYZ"), QPDFObjectHandle::newNull(),
             QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull()};
  }
  return QPDFObjectHandle::newArray(items);
}

}  // namespace

void readMarks(std::vector<QPDFOutlineObjectHelper> items,
               const std::map<QPDFObjGen, QPDFObjectHandle>& pageMap, int depth,
               const ConvContext& ctx, std::vector<Mark>* out) {
  // Bookmarks nested deeper than 50 levels are dropped, which bounds the recursion on deep or
  // cyclic outlines.
  if (depth > 50) return;
  for (auto& item : items) {
    stopIfEnded(ctx);
    Mark m;
    m.title = item.getTitle();
    m.dest = copyDest(item, pageMap);
    m.aimed = item.getDestPage().isIndirect();
    // A positive /Count marks an open item; zero or negative reads as closed.
    m.open = item.getCount() > 0;
    readMarks(item.getKids(), pageMap, depth + 1, ctx, &m.kids);
    out->push_back(std::move(m));
  }
}

void writeMarks(QPDF& q, QPDFObjectHandle parent, std::vector<Mark>& marks) {
  std::vector<QPDFObjectHandle> made;
  for (auto& m : marks) {
    QPDFObjectHandle item = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
    item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(m.title));
    item.replaceKey("/Parent", parent);
    if (!m.dest.isNull()) item.replaceKey("/Dest", m.dest);
    if (!m.kids.empty()) {
      int64_t below = shownBelow(m);
      // The sign carries open or closed: a closed item with two leaf kids gets -2, the same item
      // open gets 2.
      item.replaceKey("/Count", QPDFObjectHandle::newInteger(m.open ? below : -below));
      writeMarks(q, item, m.kids);
    }
    made.push_back(item);
  }
  // Siblings are linked only once all of them exist, since /Next needs the later sibling's object.
  for (size_t i = 0; i < made.size(); ++i) {
    if (i > 0) made[i].replaceKey("/Prev", made[i - 1]);
    if (i + 1 < made.size()) made[i].replaceKey("/Next", made[i + 1]);
  }
  // With no marks the parent gets no /First or /Last.
  if (!made.empty()) {
    parent.replaceKey("/First", made.front());
    parent.replaceKey("/Last", made.back());
  }
}

void writeOutline(QPDF& q, std::vector<Mark>& marks) {
  QPDFObjectHandle outline = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
  outline.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
  writeMarks(q, outline, marks);
  int64_t shown = 0;
  // The top-level count sums the same way shownBelow does for one item.
  for (const auto& m : marks) shown += 1 + (m.open ? shownBelow(m) : 0);
  outline.replaceKey("/Count", QPDFObjectHandle::newInteger(shown));
  q.getRoot().replaceKey("/Outlines", outline);
}

}  // namespace vellora
