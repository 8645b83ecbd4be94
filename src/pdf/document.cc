/*
 * Wraps qpdf's document and object handles in PdfDoc and PdfDict, so callers edit a PDF without
 * touching library types. Each call runs its library work inside guarded(), and abortWith inside
 * it ends the call with the chosen Error. readPDF must fill a PdfDoc first; until then catalog,
 * page and writePDF return "no document was read" and pageCount returns 0. A PdfDict holds a
 * handle to an object inside the document, so removals through it reach what writePDF saves.
 */
#include "pdf/document.h"

#include "pdf/qpdf_edge.h"

namespace vellora {

// ---- PdfDict

PdfDict::PdfDict() : h_(std::make_unique<QPDFObjectHandle>()) {}
// The copy gets its own handle object, but that handle still refers to the same dictionary in the
// document.
PdfDict::PdfDict(const PdfDict& other) : h_(std::make_unique<QPDFObjectHandle>(*other.h_)) {}
PdfDict& PdfDict::operator=(const PdfDict& other) {
  *h_ = *other.h_;
  return *this;
}
PdfDict::~PdfDict() = default;

bool PdfDict::has(const std::string& key) const {
  bool found = false;
  // A handle that is not a dictionary, such as a fresh PdfDict's null one, reports no key instead
  // of failing.
  guarded([&] { found = h_->isDictionary() && h_->hasKey(key); });
  return found;
}

void PdfDict::remove(const std::string& key) {
  guarded([&] {
    if (h_->isDictionary()) h_->removeKey(key);
  });
}

bool PdfDict::empty() const {
  bool none = true;
  // A non-dictionary also counts as empty, so an unset PdfDict is empty.
  guarded([&] { none = !h_->isDictionary() || h_->getKeys().empty(); });
  return none;
}

Error PdfDict::dict(const std::string& key, PdfDict* out) const {
  return guarded([&] {
    // A missing key and a holder that is not a dictionary both become null, so both fail alike,
    // e.g. "/Nothing is not a dictionary", leaving *out unchanged.
    QPDFObjectHandle v = h_->isDictionary() ? h_->getKey(key) : QPDFObjectHandle::newNull();
    if (!v.isDictionary()) abortWith(errorf("%s is not a dictionary", key.c_str()));
    *out->h_ = v;
  });
}

// ---- PdfDoc

PdfDoc::PdfDoc() = default;
PdfDoc::PdfDoc(PdfDoc&&) noexcept = default;
PdfDoc& PdfDoc::operator=(PdfDoc&&) noexcept = default;
PdfDoc::~PdfDoc() = default;

Error PdfDoc::catalog(PdfDict* out) {
  if (!q_) return Error("no document was read");
  return guarded([&] {
    QPDFObjectHandle root = q_->getRoot();
    if (!root.isDictionary()) abortWith(Error("the document has no catalogue"));
    *out->h_ = root;
  });
}

int PdfDoc::pageCount() {
  int n = 0;
  if (q_) guarded([&] { n = static_cast<int>(q_->getAllPages().size()); });
  return n;
}

Error PdfDoc::page(int n, PdfDict* out) {
  if (!q_) return Error("no document was read");
  return guarded([&] {
    const auto& pages = q_->getAllPages();
    // Pages count from 1: in a two-page document 1 and 2 succeed and 3 fails with "no page 3".
    if (n < 1 || static_cast<size_t>(n) > pages.size()) abortWith(errorf("no page %d", n));
    *out->h_ = pages[static_cast<size_t>(n - 1)];
  });
}

Error readPDF(const std::string& path, const PdfConf& c, const ConvContext& ctx, PdfDoc* doc) {
  return guarded([&] {
    // A context that has already ended stops before the file is opened.
    stopIfEnded(ctx);
    auto q = std::make_unique<QPDF>();
    openPDF(*q, path, c);
    // *doc is replaced only after the open succeeded, so a failed read leaves it as it was.
    doc->q_ = std::move(q);
  });
}

Error writePDF(PdfDoc& doc, const std::string& path, const PdfConf& c, const ConvContext& ctx) {
  if (!doc.q_) return Error("no document was read");
  return guarded([&] {
    freshTrailer(*doc.q_);
    writeTo(*doc.q_, path, ctx);
  });
}

}  // namespace vellora
