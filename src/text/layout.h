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
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text/fonts.h"
#include "text/pdf_writer.h"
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
  // Lays out and draws the whole text; gives the PDF's recorded error.
  Error render(std::string_view text);
  // Draws `s` (visual order) with its top at `y`: from x = 20, or for a
  // right-to-left paragraph ending at x = 20 + `w`.
  void drawLine(std::u32string_view s, bool rtl, double y, double w);
};

// A new document titled `title` (the output's base name) for `family`
// ("Sans", "Serif" or "Mono") at `size` points. Never fails; a failure of
// the PDF writer is recorded in it.
std::unique_ptr<textDoc> newTextDoc(const std::string& title, const std::string& family,
                                    double size);

// The tokens of a paragraph, in order: runs of U+0020 spaces, runs of other
// characters (words with their punctuation), and single CJK characters.
std::vector<std::u32string> tokens(std::u32string_view paragraph);

// True for a character that is a token by itself: Han, Hiragana, Katakana
// or Hangul script, CJK symbols and punctuation (U+3000–U+303F), and
// half-width and full-width forms (U+FF00–U+FFEF).
bool isCJK(char32_t c);

// Writes `text` (UTF-8, lines ending in line feeds) as an A4 PDF titled
// `title` to `path`, in `family` at `size` points, and sets `*missing` to
// the number of characters drawn as "?". Fails with the PDF writer's first
// error, or with the error of writing the file; nothing is written to `path`
// before the document is complete.
Error renderTextPDF(const std::string& title, std::string_view text, const std::string& family,
                    const std::string& path, double size, int* missing);

}  // namespace vellora
