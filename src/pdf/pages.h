// The pages of a document as the operations of this folder handle them:
// which pages a page list selects, and copies of pages from one document
// into another.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "util/convctx.h"

namespace vellora {

// The pages of `src`, ready to be copied into another document: attributes
// they inherit from the page tree (resources, boxes, rotation) are pushed
// onto each page, since the tree stays behind.
std::vector<QPDFPageObjectHelper> copyablePages(QPDF& src);

// Adds copies of `pages` (all, or those of `only`, numbered from 1) to the
// end of `dst`; records which copy belongs to which page.
void copyPages(std::vector<QPDFPageObjectHelper>& pages, QPDF& dst, const std::vector<int>* only,
               const ConvContext& ctx, std::map<QPDFObjGen, QPDFObjectHandle>* pageMap,
               QPDFObjectHandle* first = nullptr);

// The pages that `tokens` select in a document of `count` pages, or all of
// them when there are no tokens.
std::vector<int> selectedOrAll(const std::vector<std::string>& tokens, int count);

// The last element of a path.
std::string fileName(const std::string& path);

}  // namespace vellora
