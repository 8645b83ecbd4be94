// Text layout and rendering: one decoded text becomes an A4 PDF with its own
// line layout. Paragraphs break between words, between any two CJK
// characters and inside words wider than a line; every character is drawn
// with the first candidate font that has it; Arabic is shaped and
// right-to-left text put into visual order and aligned on the right margin;
// a page is added whenever the next line would not fit.
//
// Geometry, in millimetres from the top-left corner of the page: text from
// x = 20 to x = 190, lines from y = 20 down to 277, line height
// 0.3528 × size × 1.45, baseline 0.72 × line height below a line's top.
//
// The text is read in runs and laid out line by line as it comes, and the
// PDF goes to its file page by page, so the memory a conversion needs does
// not grow with the text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/durable_file.h"
#include "text/fonts.h"
#include "text/pdf_writer.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// A run of characters drawn with one font: `f` borrowed from the font
// cache, `s` the text in UTF-8.
struct piece {
  const fontSource* f = nullptr;
  std::string s;
};

// The state of one document being made; used by one thread.
struct textDoc {
  textDoc(FontCache& cache, Sink out) : cache(cache), pdf(std::move(out)) {}

  FontCache& cache;                      // where the fonts come from; outlives the document
  PdfWriter pdf;                         // the PDF being built
  double size = 11;                      // font size in points
  double lh = 0;                         // line height in millimetres
  std::vector<fontCandidate> fonts;      // the family's candidates, in order
  std::unordered_set<std::string> used;  // font names already registered with pdf
  int missing = 0;                       // characters drawn as "?" on drawn lines
  bool counting = false;                 // true only while drawLine cuts its line
  std::unordered_map<char32_t, const fontSource*> runeFont;  // fontFor's answers, none included
  const fontSource* selected = nullptr;                      // the font use() selected last

  // The first candidate that has `c`, or nullptr; remembered per document.
  const fontSource* fontFor(char32_t c);
  // Registers `f` with the PDF the first time, and selects it at `size`
  // unless it is selected already.
  void use(const fontSource* f);
  // `text` cut into runs of one font each. A character no font has, and any
  // character above U+FFFF, becomes "?" (counted in `missing` while
  // `counting`); white space stays in the run of the font before it when
  // that font has it.
  std::vector<piece> split(std::u32string_view text);
  // The drawn width of `text` in millimetres (0 while the PDF holds an error).
  double width(std::u32string_view text);
  // Lays out and draws the whole of `text` (UTF-8, in runs of any length;
  // it is read a second time when a paragraph runs on for long before its
  // first letter, which sets its direction). Gives the PDF's recorded
  // error, the source's, or the error of `ctx`, which is checked on every
  // line and every run: the deadline and a client that went away stop it.
  Error render(const ConvContext& ctx, const Source& text);
  // Draws `s` (visual order) with its top at `y`: from x = 20, or for a
  // right-to-left paragraph ending at x = 20 + `w`.
  void drawLine(std::u32string_view s, bool rtl, double y, double w);
};

// A new document titled `title` (the output's base name) for `family`
// ("Sans", "Serif" or "Mono") at `size` points, with fonts from `cache`. Its
// PDF goes to `out` as it is made, or is kept in memory when `out` is
// empty. Never fails; a failure of the PDF writer is recorded in it.
std::unique_ptr<textDoc> newTextDoc(FontCache& cache, const std::string& title,
                                    const std::string& family, double size, Sink out = Sink());

// The tokens of a paragraph, in order: runs of U+0020 spaces, runs of other
// characters (words with their punctuation), and single CJK characters.
std::vector<std::u32string> tokens(std::u32string_view paragraph);

// True for a character that is a token by itself: Han, Hiragana, Katakana
// or Hangul script, CJK symbols and punctuation (U+3000–U+303F), and
// half-width and full-width forms (U+FF00–U+FFEF).
bool isCJK(char32_t c);

// Writes `text` (UTF-8, lines ending in line feeds, pushed in runs by the
// source, which may be asked twice; see textDoc::render) as an A4 PDF titled
// `title` to `path`, in `family` at `size` points with fonts from `cache`,
// and sets `*missing` to the number of characters drawn as "?". The file is
// written as pages are made, flushed to stable storage at the end, and
// removed on any failure. Fails with the PDF writer's first error, the
// error of writing the file or of the source, or when `ctx` ends (the
// deadline, or a client that went away).
Error renderTextPDF(const ConvContext& ctx, FontCache& cache, const std::string& title,
                    const Source& text, const std::string& family, const std::string& path,
                    double size, int* missing);

// A source that pushes `text` in one run; the text must outlive the source.
Source textSource(std::string_view text);

}  // namespace vellora
