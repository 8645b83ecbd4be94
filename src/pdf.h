// Vellora's layer over the PDF library (qpdf). The library's exceptions end
// here and become Error values.
//
// Every operation that can run long takes the conversion context and stops
// with its error (deadline or cancellation) once the context has ended: it is
// checked between inputs, pages and objects, and during writes. A write that
// stops or fails leaves no file behind. Nothing written here keeps the
// encryption of its input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convctx.h"
#include "error.h"

class QPDF;
class QPDFObjectHandle;

namespace vellora {

// ------------------------------------------------------------ configuration

// The settings of one library operation. Take a fresh one from conf() for
// every operation.
struct PdfConf {
  // Rebuild a damaged cross-reference table by scanning the file, as PDF
  // readers do, instead of refusing the file.
  bool relaxed = true;
};

// The configuration every PDF tool uses: relaxed reading, everything else
// as the library ships it.
PdfConf conf();

// ------------------------------------------------------------ page lists

// Reads a page list as typed ("1-3, 5", "even,!4", "l-2-"): white space
// anywhere is dropped, then the text must be comma-separated tokens of the
// page-list syntax. Gives the tokens in the order typed, or none for blank
// text. The error's text is not meant for users; callers word their own.
Error pageSelection(std::string_view text, std::vector<std::string>* tokens);

// The page list as typed without the white space at either end: the same
// white space (Unicode's, no-break and ideographic spaces included) that
// pageSelection drops.
std::string trimPageList(std::string_view text);

// Applies tokens from pageSelection to a document of `pageCount` pages:
// plain tokens add pages, negated ones ("!" or "n") remove them, in order.
// Gives the selected page numbers (from 1) in ascending order; pages a token
// names outside the document are ignored.
Error selectPages(const std::vector<std::string>& tokens, int pageCount, std::vector<int>* pages);

// ------------------------------------------------------------ checking

// Opens the PDF at `path` and walks it as a reader would: the page tree, each
// page's resources and content, and the optional catalogue parts that the
// repair levels can drop (embedded files and JavaScript name trees,
// associated files, metadata, the structure tree, open and additional
// actions, piece info). Files that common readers open pass; a file broken
// in those optional parts fails. A file that needs a password fails with an
// error of kind kPassword whose text mentions the password.
Error validatePDF(const std::string& path, const PdfConf& c, const ConvContext& ctx);

// Reads and validates the PDF at `path` with the default configuration and
// reports its page count in *pages. Used by the publisher's check of every
// ".pdf" result; an error or a count below 1 fails that check.
Error pdfPageCount(const std::string& path, int* pages);

// ------------------------------------------------------------ editing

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

// ------------------------------------------------------------ tools

// Joins the PDFs at `paths`, in order, into `out`. The result has one
// top-level bookmark per input, titled with titles[i], that opens the
// input's first page and holds the input's own bookmarks under it.
Error mergePDFs(const std::vector<std::string>& paths, const std::vector<std::string>& titles,
                const std::string& out, const PdfConf& c, const ConvContext& ctx);

// Cuts the PDF at `path` into chunks of `span` pages (at least 1; the last
// may be shorter) written into the folder `dir` as "<stem>_<range>.pdf":
// stem is the input's file name without ".pdf", range the page number of a
// one-page chunk or "first-last". 000.pdf of 5 pages by 2 gives 000_1-2.pdf,
// 000_3-4.pdf, 000_5.pdf.
Error splitPDF(const std::string& path, const std::string& dir, int64_t span, const PdfConf& c,
               const ConvContext& ctx);

// Writes the pages that `tokens` select, in ascending order, to `out`. When
// they select no page, `out` is written as an empty file (which the
// publisher then refuses with its empty-file message).
Error extractPages(const std::string& path, const std::string& out,
                   const std::vector<std::string>& tokens, const PdfConf& c,
                   const ConvContext& ctx);

// Rewrites the PDF at `in` losslessly smaller into `out`: page resources that
// no content uses dropped, byte-identical streams (fonts, images, forms) and
// identical font objects merged into one, Flate data recompressed, objects
// packed into object streams with a cross-reference stream. Images are never
// re-encoded and page content streams are left as they are.
Error optimizePDF(const std::string& in, const std::string& out, const PdfConf& c,
                  const ConvContext& ctx);

// Turns the pages that `tokens` select (every page when there are none) by
// `angle` degrees clockwise, a multiple of 90, relative to each page's
// present rotation (an inherited one included), and writes the document to
// `out`. The new rotation is stored on the page itself.
Error rotatePDF(const std::string& in, const std::string& out, int64_t angle,
                const std::vector<std::string>& tokens, const PdfConf& c, const ConvContext& ctx);

}  // namespace vellora
