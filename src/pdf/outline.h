// Bookmarks carried from one document into another: read with their
// destinations re-aimed at the copies of their pages, and written as an
// outline.
#pragma once

#include <map>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFOutlineObjectHelper.hh>
#include <string>
#include <vector>

#include "util/convctx.h"

namespace vellora {

// A bookmark read from a source, with its target page in the new document.
struct Mark {
  std::string title;
  QPDFObjectHandle dest;  // a destination array in the new document, or null
  bool open = false;
  bool aimed = false;  // it opened a page of the source
  std::vector<Mark> kids;
};

// The number of items a reader shows under `m` when it is opened.
int64_t shownBelow(const Mark& m);

// The bookmarks `items` of a source and all below them. `pageMap` gives the
// copy of each source page in the new document; a bookmark whose page has
// no copy gets no destination.
void readMarks(std::vector<QPDFOutlineObjectHelper> items,
               const std::map<QPDFObjGen, QPDFObjectHandle>& pageMap, int depth,
               const ConvContext& ctx, std::vector<Mark>* out);

// Writes `marks` as the children of `parent` in the outline of `q`.
void writeMarks(QPDF& q, QPDFObjectHandle parent, std::vector<Mark>& marks);

// Writes `marks` as the whole outline of `q`.
void writeOutline(QPDF& q, std::vector<Mark>& marks);

}  // namespace vellora
