// Vellora's layer over the PDF library (qpdf): a document read into memory
// to be changed in place and written back. The library's exceptions end inside this folder and
// become Error values.
//
// Every operation that can run long takes the conversion context and stops
// with its error (deadline or cancellation) once the context has ended. A
// write that stops or fails leaves no file behind. Nothing written here
// keeps the encryption of its input.
#pragma once

#include <memory>
#include <string>

#include "pdf/conf.h"
#include "util/convctx.h"
#include "util/error.h"

class QPDF;
class QPDFObjectHandle;

namespace vellora {

// A dictionary inside a PdfDoc (the catalogue, a page, or one they refer
// to), changed in place. Valid while its document lives.
class PdfDict {
 public:
  PdfDict();
  PdfDict(const PdfDict& other);
  PdfDict& operator=(const PdfDict& other);
  ~PdfDict();

  bool has(const std::string& key) const;
  // Removes the entry when present; the change reaches the written file.
  void remove(const std::string& key);
  bool empty() const;
  // The dictionary the entry `key` holds or refers to. Fails when the entry
  // is missing or does not resolve to a dictionary.
  Error dict(const std::string& key, PdfDict* out) const;

 private:
  friend class PdfDoc;
  std::unique_ptr<QPDFObjectHandle> h_;
};

// A whole document read into memory, to be changed and written.
class PdfDoc {
 public:
  PdfDoc();
  PdfDoc(PdfDoc&&) noexcept;
  PdfDoc& operator=(PdfDoc&&) noexcept;
  ~PdfDoc();

  // The document catalogue.
  Error catalog(PdfDict* out);
  int pageCount();
  // The own dictionary of page `n` (from 1); attributes it inherits from the
  // page tree are not in it.
  Error page(int n, PdfDict* out);

 private:
  friend Error readPDF(const std::string&, const PdfConf&, const ConvContext&, PdfDoc*);
  friend Error writePDF(PdfDoc&, const std::string&, const PdfConf&, const ConvContext&);
  std::unique_ptr<QPDF> q_;
};

// Reads the PDF at `path` into *doc without validating it.
Error readPDF(const std::string& path, const PdfConf& c, const ConvContext& ctx, PdfDoc* doc);

// Writes `doc` complete and flushed to `path`, or leaves no file there.
Error writePDF(PdfDoc& doc, const std::string& path, const PdfConf& c, const ConvContext& ctx);

}  // namespace vellora
