// The layout measures every token once with the same fonts and advances the
// PDF writer draws with, so a line that fits when measured fits when drawn.
// Right-to-left paragraphs are reordered line by line (reordering must not
// move text between lines).
//
// The text flows through the layout in runs, and each step holds only what
// it needs to decide: a paragraph's start until its first letter gives its
// direction, a run of spaces until something other than the end of the
// paragraph follows it, text up to a place where shaping may cut it, the
// token being read, and the line being filled. The result is the layout of
// the whole text at once, line for line.
#include "text/layout.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cstdint>

#include "text/bidi.h"
#include "text/utf8.h"
#include "util/version.h"

namespace vellora {

namespace {

constexpr double kLeft = 20, kTop = 20, kTextWidth = 170, kBottom = 277;

// How far into a paragraph its first letter is looked for before a second
// reading of the text is asked for it, in bytes.
constexpr size_t kDirectionLookahead = 64 << 10;
// Text gathered before it is shaped, in bytes.
constexpr size_t kShapeRun = 4 << 10;
// A token is measured before it ends when it reaches this many characters,
// and again each time its length doubles, to find out early whether it is
// wider than a line.
constexpr size_t kLongToken = 1 << 10;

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

namespace {

// What `c` does to a paragraph's tokens, given the token in hand (if any)
// and whether it is a run of spaces: joins it, starts a new one, or is a
// token by itself.
enum class tokenStep { kJoin, kStart, kAlone };

tokenStep nextToken(char32_t c, bool inToken, bool inSpaces) {
  if (isCJK(c)) return tokenStep::kAlone;
  if (inToken && (c == U' ') == inSpaces) return tokenStep::kJoin;
  return tokenStep::kStart;
}

}  // namespace

std::vector<std::u32string> tokens(std::u32string_view paragraph) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : paragraph) {
    tokenStep step = nextToken(c, !cur.empty(), !cur.empty() && cur.back() == U' ');
    if (step != tokenStep::kJoin && !cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    if (step == tokenStep::kAlone) {
      out.push_back(std::u32string(1, c));
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::unique_ptr<textDoc> newTextDoc(FontCache& cache, const std::string& title,
                                    const std::string& family, double size, Sink out) {
  auto doc = std::make_unique<textDoc>(cache, std::move(out));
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
    const fontSource* f = cache.load(cand);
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

namespace {

// One conversion's layout, fed the text run by run.
class Layout {
 public:
  Layout(textDoc& doc, const ConvContext& ctx, const Source& text)
      : doc_(doc), ctx_(ctx), text_(text) {}

  Error run() {
    doc_.pdf.addPage();
    y_ = kTop;
    Error err = text_([this](const char* p, size_t n) { return take(std::string_view(p, n)); });
    if (!stop_ && err) stop_ = err;
    if (!stop_) {
      // A sequence cut short at the very end, then the text after the last
      // line feed: a line too, empty or not.
      std::string rest = std::move(cut_);
      paragraphBytes(rest);
      endParagraph();
    }
    if (stop_) return stop_;
    return doc_.pdf.error();
  }

 private:
  struct entry {
    std::u32string t;
    double w;
  };

  // Takes the next run of the text and splits it into paragraphs.
  Error take(std::string_view run) {
    if (Error e = stopped()) return e;
    std::string joined;
    if (!cut_.empty()) {
      joined = std::move(cut_);
      joined.append(run);
      run = joined;
    }
    const size_t whole = wholeSequences(run);
    cut_.assign(run.substr(whole));
    run = run.substr(0, whole);
    while (!run.empty() && !stop_) {
      size_t nl = run.find('\n');
      if (nl == std::string_view::npos) {
        paragraphBytes(run);
        break;
      }
      paragraphBytes(run.substr(0, nl));
      endParagraph();
      run.remove_prefix(nl + 1);
    }
    return stopped();
  }

  // The first reason to stop: the context's end, or the PDF's error (after
  // which nothing more would be drawn).
  Error stopped() {
    if (!stop_) stop_ = ctx_.check();
    if (!stop_ && doc_.pdf.error()) stop_ = doc_.pdf.error();
    return stop_;
  }

  // The direction: a paragraph's bytes are held until its first letter.
  void paragraphBytes(std::string_view bytes) {
    if (dirKnown_) return content(bytes);
    held_.append(bytes);
    while (scanned_ < held_.size()) {
      char32_t c = nextCodePoint(held_, &scanned_);
      if (isLetter(c)) {
        rtl_ = isRTL(c);
        dirKnown_ = true;
        break;
      }
    }
    if (!dirKnown_ && held_.size() > kDirectionLookahead) {
      rtl_ = farRTL(paragraph_);
      dirKnown_ = true;
    }
    if (dirKnown_) releaseHeld();
  }

  void releaseHeld() {
    std::string held = std::move(held_);
    held_.clear();
    scanned_ = 0;
    content(held);
  }

  // True when paragraph `index`, whose first letter lies further in than
  // the lookahead, is right-to-left. The text is read once more, the first
  // time this is asked, for every such paragraph.
  bool farRTL(uint64_t index) {
    if (!farScanned_) {
      farScanned_ = true;
      uint64_t para = 0;
      size_t offset = 0;  // bytes of the paragraph before the letter looked for
      bool found = false;
      std::string cut;
      Error err = text_([&](const char* p, size_t n) -> Error {
        std::string joined;
        std::string_view run(p, n);
        if (!cut.empty()) {
          joined = std::move(cut);
          joined.append(run);
          run = joined;
        }
        const size_t whole = wholeSequences(run);
        cut.assign(run.substr(whole));
        for (size_t i = 0; i < whole;) {
          if (found) {
            size_t nl = run.substr(0, whole).find('\n', i);
            if (nl == std::string_view::npos) break;
            i = nl;
          }
          if (run[i] == '\n') {
            para++;
            offset = 0;
            found = false;
            i++;
            continue;
          }
          size_t at = i;
          char32_t c = nextCodePoint(run.substr(0, whole), &i);
          if (isLetter(c)) {
            found = true;
            if (offset > kDirectionLookahead && isRTL(c)) farRTL_.push_back(para);
          }
          offset += i - at;
        }
        return ctx_.check();
      });
      if (err && !stop_) stop_ = err;
    }
    return std::binary_search(farRTL_.begin(), farRTL_.end(), index);
  }

  // Trailing spaces: a run of spaces waits until something follows it in
  // the paragraph; at the paragraph's end it is dropped.
  void content(std::string_view bytes) {
    size_t keep = bytes.find_last_not_of(' ');
    if (keep == std::string_view::npos) {
      spaces_ += bytes.size();
      return;
    }
    hasContent_ = true;
    while (spaces_ > 0 && !stop_) {
      size_t n = std::min(spaces_, kShapeRun);
      shapeBuf_.append(n, ' ');
      spaces_ -= n;
      if (shapeBuf_.size() >= kShapeRun) shape(false);
    }
    // Spaces follow what is kept, so it ends on a whole character.
    shapeBuf_.append(bytes.substr(0, keep + 1));
    if (shapeBuf_.size() >= kShapeRun) shape(false);
    spaces_ = bytes.size() - keep - 1;
  }

  // Shaping, on the gathered text up to its last character that shaping
  // does not look across (or all of it at the paragraph's end).
  void shape(bool all) {
    size_t cutAt = shapeBuf_.size();
    if (!all) {
      // Runs end on whole characters (or bytes that are none), so every
      // start of a character is a place where the text may be cut.
      cutAt = 0;
      for (size_t end = shapeBuf_.size(); end > joinedUpTo_;) {
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(shapeBuf_[start]) & 0xC0) == 0x80) start--;
        size_t i = start;
        char32_t c = nextCodePoint(shapeBuf_, &i);
        if (i != end || endsJoining(c)) {  // bytes that are no character give U+FFFD
          cutAt = end;
          break;
        }
        end = start;
      }
      joinedUpTo_ = shapeBuf_.size() - cutAt;
      if (cutAt == 0) return;
    } else {
      joinedUpTo_ = 0;
    }
    std::string shaped = shapeArabic(std::string_view(shapeBuf_).substr(0, cutAt));
    shapeBuf_.erase(0, cutAt);
    for (size_t i = 0; i < shaped.size() && !stop_;) addChar(nextCodePoint(shaped, &i));
  }

  // Tokens, by the rule of tokens(), read character by character.
  void addChar(char32_t c) {
    switch (nextToken(c, wide_ || !tok_.empty(), spaceToken_)) {
      case tokenStep::kAlone:
        endToken();
        tok_.push_back(c);
        endToken();
        return;
      case tokenStep::kStart:
        endToken();
        spaceToken_ = c == U' ';
        break;
      case tokenStep::kJoin:
        break;
    }
    if (wide_) return placeChar(c);
    tok_.push_back(c);
    if (undecided_) {
      if (!isWhiteSpace(c)) goWide(true);
    } else if (tok_.size() >= nextCheck_) {
      checkLongToken();
    }
  }

  // A long token is measured before it ends: once it is wider than a line
  // it is placed character by character as it comes (its width only grows).
  void checkLongToken() {
    nextCheck_ *= 2;
    if (doc_.width(tok_) <= kTextWidth) return;
    if (spaceToken_) return goWide(false);
    if (!onlyWhiteSpace(tok_)) return goWide(true);
    // Only white space so far: whether the line ends before the token
    // depends on what comes.
    undecided_ = true;
  }

  void goWide(bool ink) {
    if (ink && !line_.empty()) emit();
    std::u32string t = std::move(tok_);
    tok_.clear();
    undecided_ = false;
    wide_ = true;
    for (char32_t c : t) placeChar(c);
  }

  void endToken() {
    if (wide_) {
      wide_ = false;
    } else if (undecided_) {
      undecided_ = false;
      std::u32string t = std::move(tok_);
      tok_.clear();
      for (char32_t c : t) placeChar(c);
    } else if (!tok_.empty()) {
      std::u32string t = std::move(tok_);
      tok_.clear();
      placeToken(std::move(t));
    }
    tok_.clear();
    nextCheck_ = kLongToken;
  }

  // Lines: greedy, a token on the line when it fits.
  void placeToken(std::u32string t) {
    double w = doc_.width(t);
    if (lineWidth_ + w > kTextWidth && !line_.empty() && !onlyWhiteSpace(t)) emit();
    if (w > kTextWidth) {
      // Wider than a whole line: broken between characters, each line
      // filled as far as it goes.
      for (char32_t c : t) placeChar(c);
    } else {
      line_.push_back({std::move(t), w});
      lineWidth_ += w;
    }
  }

  void placeChar(char32_t c) {
    std::u32string one(1, c);
    double w1 = doc_.width(one);
    if (lineWidth_ + w1 > kTextWidth && !line_.empty()) emit();
    line_.push_back({std::move(one), w1});
    lineWidth_ += w1;
  }

  void emit() {
    while (!line_.empty() && onlyWhiteSpace(line_.back().t)) {
      lineWidth_ -= line_.back().w;
      line_.pop_back();
    }
    std::string joined;
    for (const entry& e : line_) joined += encodeUtf8(e.t);
    doc_.drawLine(decodeUtf8(visualOrder(joined, rtl_)), rtl_, y_, kTextWidth);
    nextLine();
    line_.clear();
    lineWidth_ = 0;
  }

  void nextLine() {
    y_ += doc_.lh;
    if (y_ + doc_.lh > kBottom) {
      doc_.pdf.addPage();
      y_ = kTop;
    }
    stopped();
  }

  void endParagraph() {
    if (!dirKnown_) {
      rtl_ = false;  // no letter at all
      dirKnown_ = true;
      releaseHeld();
    }
    if (!hasContent_) {
      nextLine();  // a blank line
    } else if (!stop_) {
      shape(true);
      endToken();
      if (!line_.empty()) emit();
    }
    paragraph_++;
    dirKnown_ = false;
    hasContent_ = false;
    spaces_ = 0;
    shapeBuf_.clear();
    joinedUpTo_ = 0;
    tok_.clear();
    wide_ = undecided_ = false;
    nextCheck_ = kLongToken;
    line_.clear();
    lineWidth_ = 0;
  }

  textDoc& doc_;
  const ConvContext& ctx_;
  const Source& text_;
  Error stop_;
  double y_ = kTop;
  std::string cut_;  // a sequence cut at the end of the last run

  uint64_t paragraph_ = 0;  // index of the paragraph in hand
  bool dirKnown_ = false;
  bool rtl_ = false;
  std::string held_;    // the paragraph's start, before its direction is known
  size_t scanned_ = 0;  // bytes of held_ looked at for a letter
  bool farScanned_ = false;
  std::vector<uint64_t> farRTL_;  // right-to-left paragraphs with a far first letter, ascending

  bool hasContent_ = false;  // anything but spaces so far
  size_t spaces_ = 0;        // spaces waiting for what follows them
  std::string shapeBuf_;     // text not yet shaped
  size_t joinedUpTo_ = 0;    // bytes at its start known to hold no place to cut it

  std::u32string tok_;  // the token being read
  bool spaceToken_ = false;
  size_t nextCheck_ = kLongToken;
  bool wide_ = false;       // the token is wider than a line and placed as it comes
  bool undecided_ = false;  // wider than a line, white space only so far

  std::vector<entry> line_;
  double lineWidth_ = 0;
};

}  // namespace

Error textDoc::render(const ConvContext& ctx, const Source& text) {
  return Layout(*this, ctx, text).run();
}

Source textSource(std::string_view text) {
  return [text](const Sink& sink) { return sink(text.data(), text.size()); };
}

Error renderTextPDF(const ConvContext& ctx, FontCache& cache, const std::string& title,
                    const Source& text, const std::string& family, const std::string& path,
                    double size, int* missing) {
  *missing = 0;
  // Declared first, so that it outlives the document that writes into it.
  FileSink file;
  if (Error e = file.open(path)) return e;
  std::unique_ptr<textDoc> doc = newTextDoc(
      cache, title, family, size, [&file](const char* p, size_t n) { return file.write(p, n); });
  if (Error e = doc->render(ctx, text)) return e;
  if (Error e = ctx.check()) return e;
  if (Error e = doc->pdf.finish()) return e;
  if (Error e = file.commit()) return e;
  *missing = doc->missing;
  return Error();
}

}  // namespace vellora
