// The PDF generator of the text engine: a small document writer over
// cairo's PDF surface, in millimetres on portrait A4, y measured down from
// the top edge. Fonts come from bytes (never from a font folder), are
// embedded as subsets, and text is drawn by glyph index from the font's
// character map with the font's own advances, so what `stringWidth`
// measures is what `text` draws.
//
// Like the classic one-page-at-a-time writers, it keeps the first failure of
// any operation; from then on every operation does nothing, widths are 0,
// and `error` (and `output`) give that first failure.
//
// A document either goes to a sink as it is made (each page as it is ended,
// the fonts when it is finished), or is kept in memory and written whole.
#pragma once

#include <cairo.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/durable_file.h"
#include "text/freetype.h"
#include "util/error.h"

namespace vellora {

class PdfWriter {
 public:
  // A new, empty document: portrait A4, unit millimetres, no page yet,
  // kept in memory until output() or outputBytes().
  PdfWriter();
  // The same, written to `sink` as it is made, up to finish(). The first
  // error of the sink is the document's error. Whatever the sink has been
  // given is incomplete unless finish() succeeds; a document dropped
  // unfinished gives the sink nothing more.
  explicit PdfWriter(Sink sink);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // The left, top and right margins, in millimetres. Text is placed at
  // absolute positions, so they matter only to whoever reads them back.
  void setMargins(double left, double top, double right);
  // Whether pages break by themselves, and the bottom margin. Text is
  // placed at absolute positions and never breaks a page by itself.
  void setAutoPageBreak(bool on, double bottom);
  double leftMargin() const { return left_; }
  double topMargin() const { return top_; }
  double rightMargin() const { return right_; }
  double bottomMargin() const { return bottom_; }
  bool autoPageBreak() const { return autoBreak_; }

  // The document information's title and creator, from UTF-8 text.
  void setTitle(std::string_view title);
  void setCreator(std::string_view creator);

  // Registers the font in `bytes` (a TrueType or OpenType font with a
  // Unicode character map) under `family` and `style`. The bytes are not
  // copied and must stay alive, unchanged, until the document is finished
  // or dropped (the fonts are embedded when it finishes). The drawing
  // library may keep its face of the font a while longer, but reads no more
  // of the bytes. Fails (recorded) when the font cannot be parsed, has no
  // Unicode map, the drawing library refuses it, or the name is taken.
  void addFont(const std::string& family, const std::string& style, std::string_view bytes);

  // Selects a registered font at `sizePt` points. Fails (recorded) for a
  // family and style that were never added.
  void setFont(const std::string& family, const std::string& style, double sizePt);
  // The current font size in millimetres (0 before any font is selected).
  double fontSizeMm() const { return sizeMm_; }

  // The width of `text` (UTF-8) in the current font, in thousandths of the
  // font size: the sum of the advances of its glyphs. 0 while an error is
  // recorded or before a font is selected.
  double stringWidth(std::string_view text);

  // Starts a new page of the default orientation and size.
  void addPage();
  // Number of pages begun so far.
  int pageCount() const { return pages_; }

  // Draws `text` (UTF-8) in the current font with its baseline starting at
  // (x, y) millimetres. Fails (recorded) before the first page or the first
  // font selection.
  void text(double x, double y, std::string_view text);

  // Ends the last page and finishes the document, giving the sink the rest
  // of it (the fonts are embedded here, so their bytes must live until
  // then). The document is closed afterwards: further operations do
  // nothing.
  Error finish();

  // For a document kept in memory: finishes it and writes it to `path`
  // complete and flushed, or not at all. Nothing is written to `path` before
  // the document is whole.
  Error output(const std::string& path);
  // For a document kept in memory: finishes it and gives its bytes.
  Error outputBytes(std::string* bytes);

  // The first failure recorded, or success.
  const Error& error() const { return err_; }

 private:
  struct Glyph {
    unsigned index = 0;
    double advance = 0;  // in thousandths of the font size
  };
  struct Font {
    // This document's face on the bytes. The cairo face owns it and drops
    // it when cairo lets go of the font, which may be after this document.
    FT_Face face = nullptr;
    cairo_font_face_t* cairo = nullptr;
    std::unordered_map<char32_t, Glyph> glyphs;  // looked up so far
  };

  void fail(const Error& err);
  bool failCairo();  // records the context's or surface's status; true on failure
  bool applyFont();  // gives the selected font to cairo; false on failure
  const Glyph& glyph(Font& font, char32_t c);
  static cairo_status_t collect(void* closure, const unsigned char* data, unsigned int length);

  Sink sink_;              // where the PDF goes, or empty: into bytes_
  bool dropping_ = false;  // being destroyed: cairo's last words go nowhere
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  std::string bytes_;  // the PDF as cairo writes it, without a sink
  std::map<std::string, std::unique_ptr<Font>> fonts_;
  Font* current_ = nullptr;  // selected
  double sizeMm_ = 0;
  Font* applied_ = nullptr;  // last given to cairo
  double appliedSize_ = 0;
  int pages_ = 0;
  bool closed_ = false;
  double left_ = 10, top_ = 10, right_ = 10, bottom_ = 20;
  bool autoBreak_ = true;
  Error err_;
};

}  // namespace vellora
