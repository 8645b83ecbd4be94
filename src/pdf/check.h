// The check that tells whether a PDF opens as a reader would open it.
#pragma once

#include <memory>
#include <string>

#include "pdf/conf.h"
#include "util/convctx.h"
#include "util/error.h"

class QPDF;

namespace vellora {

// A document as the intake check read it, kept for the conversion that
// follows, so that the file is not read and parsed twice.
class CheckedPDF {
 public:
  CheckedPDF();
  CheckedPDF(CheckedPDF&&) noexcept;
  CheckedPDF& operator=(CheckedPDF&&) noexcept;
  ~CheckedPDF();
  bool empty() const { return !doc_; }
  // The document, handed over once; null when none was kept.
  std::unique_ptr<QPDF> take();
  // The password the file opened with in the check, for a tool that opens
  // encrypted files (see PrepareOptions::password); "" for none.
  const std::string& password() const { return password_; }
  void setPassword(std::string password) { password_ = std::move(password); }

 private:
  friend Error validateKept(const std::string&, const PdfConf&, const ConvContext&, CheckedPDF*);
  std::unique_ptr<QPDF> doc_;
  std::string password_;
};

// Opens the PDF at `path` and walks it as a reader would: the page tree, each
// page's resources and content, and the optional catalogue parts that the
// repair levels can drop (embedded files and JavaScript name trees,
// associated files, metadata, the structure tree, open and additional
// actions, piece info). Files that common readers open pass; a file broken
// in those optional parts fails. A file that needs a password fails with an
// error of kind kPassword whose text mentions the password; a sound file
// without a page, with one of kind kNoPages. The pages of a large file are
// checked in two halves at once.
Error validatePDF(const std::string& path, const PdfConf& c, const ConvContext& ctx);

// validatePDF with one thread; when the file passes, *kept holds the
// document as the check read it.
Error validateKept(const std::string& path, const PdfConf& c, const ConvContext& ctx,
                   CheckedPDF* kept);

// The document that the intake check read of `path` and kept in *checked,
// when it did (checked may be null); else the file read anew by openPDF,
// with the password the check opened it with, if any.
// Throws as the edge's operations do: call it inside guarded().
std::unique_ptr<QPDF> openChecked(const std::string& path, const PdfConf& c, CheckedPDF* checked);

// Reads and validates the PDF at `path` with the default configuration
// (opened with `password` when it is encrypted) and reports its page count
// in *pages. Used by the publisher's check of every ".pdf" result; an error
// or a count below 1 fails that check.
Error pdfPageCount(const std::string& path, int* pages, const std::string& password = "");

}  // namespace vellora
