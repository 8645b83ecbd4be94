// The layout measures every token once with the same fonts and advances the
// PDF writer draws with, so a line that fits when measured fits when drawn.
// Right-to-left paragraphs are shaped whole (shaping looks at neighbours)
// and reordered line by line (reordering must not move text between lines).
#include "text/layout.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>

#include "text/bidi.h"
#include "text/utf8.h"
#include "util/version.h"

namespace vellora {

namespace {

constexpr double kLeft = 20, kTop = 20, kTextWidth = 170, kBottom = 277;

bool isWhiteSpace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool onlyWhiteSpace(std::u32string_view t) { return std::all_of(t.begin(), t.end(), isWhiteSpace); }

}  // namespace

bool isCJK(char32_t c) {
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode sc = uscript_getScript(static_cast<UChar32>(c), &err);
  if (U_FAILURE(err)) return false;
  return sc == USCRIPT_HAN || sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA ||
         sc == USCRIPT_HANGUL;
}

std::vector<std::u32string> tokens(std::u32string_view paragraph) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : paragraph) {
    if (isCJK(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      out.push_back(std::u32string(1, c));
      continue;
    }
    if (!cur.empty() && (c == U' ') != (cur.back() == U' ')) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    cur.push_back(c);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::unique_ptr<textDoc> newTextDoc(const std::string& title, const std::string& family,
                                    double size) {
  auto doc = std::make_unique<textDoc>();
  doc->pdf.setMargins(kLeft, kTop, kLeft);
  doc->pdf.setAutoPageBreak(false, 20);
  doc->pdf.setTitle(title);
  doc->pdf.setCreator(std::string("Vellora ") + kVersion);
  doc->size = size;
  doc->lh = 0.3528 * size * 1.45;
  doc->fonts = candidateFonts(family);
  return doc;
}

const fontSource* textDoc::fontFor(char32_t c) {
  auto it = runeFont.find(c);
  if (it != runeFont.end()) return it->second;
  const fontSource* found = nullptr;
  for (const fontCandidate& cand : fonts) {
    const fontSource* f = loadFont(cand);
    if (f->has(c)) {
      found = f;
      break;
    }
  }
  runeFont.emplace(c, found);
  return found;
}

void textDoc::use(const fontSource* f) {
  if (f == selected) return;
  if (used.insert(f->name).second) pdf.addFont(f->name, "", f->data);
  pdf.setFont(f->name, "", size);
  selected = f;
}

std::vector<piece> textDoc::split(std::u32string_view text) {
  std::vector<piece> pieces;
  const fontSource* cur = nullptr;
  std::string buf;
  for (char32_t c : text) {
    const fontSource* f = c <= 0xFFFF ? fontFor(c) : nullptr;
    if (!f) {
      if (counting) missing++;
      c = U'?';
      f = fontFor(c);
      if (!f) continue;  // only when even the built-in font failed to load
    }
    if (cur && f != cur && isWhiteSpace(c) && cur->has(c)) f = cur;
    if (f != cur && !buf.empty()) {
      pieces.push_back({cur, std::move(buf)});
      buf.clear();
    }
    appendUtf8(buf, c);
    cur = f;
  }
  if (!buf.empty()) pieces.push_back({cur, std::move(buf)});
  return pieces;
}

double textDoc::width(std::u32string_view text) {
  double w = 0;
  for (const piece& p : split(text)) {
    use(p.f);
    w += pdf.stringWidth(p.s) * pdf.fontSizeMm() / 1000;
  }
  return pdf.error() ? 0 : w;
}

void textDoc::drawLine(std::u32string_view s, bool rtl, double y, double w) {
  counting = true;
  std::vector<piece> pieces = split(s);
  counting = false;
  std::vector<double> widths;
  double total = 0;
  for (const piece& p : pieces) {
    use(p.f);
    widths.push_back(pdf.error() ? 0 : pdf.stringWidth(p.s) * pdf.fontSizeMm() / 1000);
    total += widths.back();
  }
  double x = rtl ? kLeft + w - total : kLeft;
  for (size_t i = 0; i < pieces.size(); i++) {
    use(pieces[i].f);
    pdf.text(x, y + 0.72 * lh, pieces[i].s);
    x += widths[i];
  }
}

Error textDoc::render(std::string_view text) {
  pdf.addPage();
  double y = kTop;
  auto nextLine = [&] {
    y += lh;
    if (y + lh > kBottom) {
      pdf.addPage();
      y = kTop;
    }
  };

  struct entry {
    std::u32string t;
    double w;
  };
  std::vector<entry> line;
  double lineWidth = 0;
  bool rtl = false;
  auto emit = [&] {
    while (!line.empty() && onlyWhiteSpace(line.back().t)) {
      lineWidth -= line.back().w;
      line.pop_back();
    }
    std::string joined;
    for (const entry& e : line) joined += encodeUtf8(e.t);
    drawLine(decodeUtf8(visualOrder(joined, rtl)), rtl, y, kTextWidth);
    nextLine();
    line.clear();
    lineWidth = 0;
  };

  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view raw =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t keep = raw.find_last_not_of(' ');
    std::string_view para =
        keep == std::string_view::npos ? std::string_view() : raw.substr(0, keep + 1);
    if (para.empty()) {
      nextLine();
    } else {
      rtl = paragraphRTL(para);
      std::u32string shaped = decodeUtf8(shapeArabic(para));
      for (std::u32string& t : tokens(shaped)) {
        double w = width(t);
        if (lineWidth + w > kTextWidth && !line.empty() && !onlyWhiteSpace(t)) emit();
        if (w > kTextWidth) {
          // Wider than a whole line: broken between characters, each line
          // filled as far as it goes.
          for (char32_t c : t) {
            std::u32string one(1, c);
            double w1 = width(one);
            if (lineWidth + w1 > kTextWidth && !line.empty()) emit();
            line.push_back({std::move(one), w1});
            lineWidth += w1;
          }
        } else {
          line.push_back({std::move(t), w});
          lineWidth += w;
        }
      }
      if (!line.empty()) emit();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pdf.error();
}

Error renderTextPDF(const std::string& title, std::string_view text, const std::string& family,
                    const std::string& path, double size, int* missing) {
  *missing = 0;
  std::unique_ptr<textDoc> doc = newTextDoc(title, family, size);
  if (Error e = doc->render(text)) return e;
  if (Error e = doc->pdf.output(path)) return e;
  *missing = doc->missing;
  return Error();
}

}  // namespace vellora
