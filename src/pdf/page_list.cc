#include "pdf/page_list.h"

#include <algorithm>
#include <cstdint>

namespace vellora {
namespace {


// The Unicode White_Space characters, which a typed page list may hold
// anywhere.
bool isUnicodeSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without its white space. Bytes that are not valid UTF-8 are kept;
// the syntax check refuses them afterwards.
std::string dropSpaces(std::string_view text) {
  std::string out;
  size_t i = 0;
  out.reserve(text.size());
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {  // the common case, one byte
      if (!isUnicodeSpace(b)) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > text.size()) len = 1;
    uint32_t cp = b;
    if (len > 1) {
      cp = b & (0x7F >> len);
      for (size_t j = 1; j < len; ++j) {
        auto c = static_cast<unsigned char>(text[i + j]);
        if ((c & 0xC0) != 0x80) {
          len = 1;
          cp = b;
          break;
        }
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (!isUnicodeSpace(cp)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// The length of the white-space character that starts at text[i], or 0 when
// the character there is none.
size_t spaceAt(std::string_view text, size_t i) {
  size_t len = utf8Length(text, i);
  if (len == 0) return 0;
  auto b = static_cast<unsigned char>(text[i]);
  uint32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (size_t j = 1; j < len; ++j) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
  }
  return isUnicodeSpace(cp) ? len : 0;
}

// One end of a page range: a page number, or the last page minus a count.
struct Bound {
  bool fromLast = false;
  int64_t n = 0;
  int64_t at(int64_t pages) const { return fromLast ? pages - n : n; }
};

// A parsed token: the pages from `lo` to `hi`, or every other page.
struct Token {
  enum Kind { kRange, kEven, kOdd } kind = kRange;
  bool negated = false;
  Bound lo, hi;
  // "l-N" and "l-N-" name nothing when P-N falls before page 1.
  bool loMustExist = false;
};

class TokenParser {
 public:
  explicit TokenParser(std::string_view s) : s_(s) {}

  bool parse(Token* t) {
    if (s_ == "even" || s_ == "odd") {
      t->kind = s_ == "even" ? Token::kEven : Token::kOdd;
      return true;
    }
    if (eat('!') || eat('n')) t->negated = true;
    if (eat('l')) {
      // l, l-N, l-N-
      t->lo = t->hi = Bound{true, 0};
      if (done()) return true;
      if (!eat('-') || !number(&t->lo.n)) return false;
      t->lo.fromLast = true;
      t->loMustExist = true;
      if (done()) {
        t->hi = t->lo;
        return true;
      }
      return eat('-') && done();  // hi stays the last page
    }
    if (eat('-')) {
      // -N, -l, -l-N
      t->lo = Bound{false, 1};
      if (eat('l')) {
        t->hi = Bound{true, 0};
        if (done()) return true;
        return eat('-') && number(&t->hi.n) && done();
      }
      return number(&t->hi.n) && done();
    }
    // N, N-, N-M, N-l, N-l-M
    if (!number(&t->lo.n)) return false;
    if (done()) {
      t->hi = t->lo;
      return true;
    }
    if (!eat('-')) return false;
    if (done()) {
      t->hi = Bound{true, 0};
      return true;
    }
    if (eat('l')) {
      t->hi = Bound{true, 0};
      if (done()) return true;
      return eat('-') && number(&t->hi.n) && done();
    }
    return number(&t->hi.n) && done();
  }

 private:
  bool done() const { return i_ == s_.size(); }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Digits only. Huge numbers saturate: any page count is far below.
  bool number(int64_t* out) {
    size_t start = i_;
    int64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = std::min<int64_t>(v * 10 + (s_[i_] - '0'), int64_t{1} << 50);
      ++i_;
    }
    *out = v;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool parseToken(std::string_view s, Token* t) { return !s.empty() && TokenParser(s).parse(t); }

}  // namespace

Error pageSelection(std::string_view text, std::vector<std::string>* tokens) {
  tokens->clear();
  std::string s = dropSpaces(text);
  if (s.empty()) return Error();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(std::count(s.begin(), s.end(), ',')) + 1);
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view tok = std::string_view(s).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    Token t;
    if (!parseToken(tok, &t)) return errorf("invalid page token %s", quoteShort(tok).c_str());
    out.emplace_back(tok);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *tokens = std::move(out);
  return Error();
}

std::string trimPageList(std::string_view text) {
  // Only the ends are looked at, so a long list costs no more than a short
  // one. Walking back, a character starts at the nearest byte that is not a
  // UTF-8 continuation byte; a stray continuation byte is no space.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    size_t n = spaceAt(text, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

namespace {

// The pages of one parity (odd pages 1, 3, 5, … or even pages 2, 4, 6, …) that
// no token has decided yet. take() hands each page out once; runs of pages
// already handed out are skipped by path-halving links, so a run of calls
// costs little more than the pages it hands out.
class OpenPages {
 public:
  OpenPages(int64_t pageCount, int parity)
      : parity_(parity), count_(slotOf(pageCount + 1)), next_(count_ + 1) {
    for (size_t k = 0; k <= count_; ++k) next_[k] = k;
  }

  // Calls `fn(page)` for every undecided page of this parity from `lo` to
  // `hi` (both within 1 to the page count) and marks it decided.
  template <typename Fn>
  void take(int64_t lo, int64_t hi, Fn fn) {
    for (size_t k = find(slotOf(lo)); k < count_ && pageOf(k) <= hi; k = find(k)) {
      fn(pageOf(k));
      next_[k] = k + 1;
    }
  }

 private:
  // Slot k stands for page 2k+1 (odd) or 2k+2 (even); slotOf gives the
  // first slot whose page is at least `page`.
  size_t slotOf(int64_t page) const {
    return page <= 1 ? 0 : static_cast<size_t>((page - (parity_ == 1 ? 0 : 1)) / 2);
  }
  int64_t pageOf(size_t k) const { return 2 * static_cast<int64_t>(k) + (parity_ == 1 ? 1 : 2); }
  size_t find(size_t k) {
    while (next_[k] != k) {
      next_[k] = next_[next_[k]];
      k = next_[k];
    }
    return k;
  }

  int parity_;
  size_t count_;  // slots for pages 1 to the page count; slot count_ is the end
  std::vector<size_t> next_;
};

}  // namespace

Error selectPages(const std::vector<std::string>& tokens, int pageCount, std::vector<int>* pages) {
  pages->clear();
  const int64_t p = std::max(pageCount, 0);
  // A page ends as the last token that names it left it. Going through the
  // tokens from the last, the first one that names a page decides it, and
  // no page is looked at twice.
  std::vector<bool> on(static_cast<size_t>(p) + 1, false);
  OpenPages odd(p, 1), even(p, 0);
  for (size_t i = tokens.size(); i-- > 0;) {
    Token t;
    if (!parseToken(tokens[i], &t)) {
      pages->clear();
      return errorf("invalid page token %s", quoteShort(tokens[i]).c_str());
    }
    auto decide = [&](int64_t page) { on[static_cast<size_t>(page)] = !t.negated; };
    if (t.kind == Token::kEven || t.kind == Token::kOdd) {
      (t.kind == Token::kEven ? even : odd).take(1, p, decide);
      continue;
    }
    int64_t lo = t.lo.at(p);
    int64_t hi = std::min(t.hi.at(p), p);
    if (t.loMustExist && lo < 1) continue;
    lo = std::max<int64_t>(lo, 1);
    if (lo > hi) continue;
    odd.take(lo, hi, decide);
    even.take(lo, hi, decide);
  }
  for (int i = 1; i <= pageCount; ++i) {
    if (on[static_cast<size_t>(i)]) pages->push_back(i);
  }
  return Error();
}

std::string pageListLabel(const std::vector<std::string>& tokens) {
  static const std::string kMarker = "…";
  size_t full = 0;
  for (const auto& t : tokens) full += t.size() + 1;
  std::string label;
  if (full <= kPageLabelMax + 1) {
    for (const auto& t : tokens) label += (label.empty() ? "" : "_") + t;
    return label;
  }
  const size_t room = kPageLabelMax - kMarker.size();
  for (const auto& t : tokens) {
    size_t grown = label.size() + (label.empty() ? 0 : 1) + t.size();
    if (grown > room) break;
    if (!label.empty()) label += '_';
    label += t;
  }
  if (label.empty() && !tokens.empty()) label = tokens[0].substr(0, room);
  return label + kMarker;
}

}  // namespace vellora
