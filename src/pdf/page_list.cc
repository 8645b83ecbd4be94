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
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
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
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string tok =
        s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    Token t;
    if (!parseToken(tok, &t)) return errorf("invalid page selection: %s", quote(s).c_str());
    out.push_back(std::move(tok));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *tokens = std::move(out);
  return Error();
}

std::string trimPageList(std::string_view text) {
  size_t begin = std::string_view::npos, end = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t space = spaceAt(text, i)) {
      i += space;
      continue;
    }
    size_t len = std::max<size_t>(utf8Length(text, i), 1);
    if (begin == std::string_view::npos) begin = i;
    i += len;
    end = i;
  }
  if (begin == std::string_view::npos) return "";
  return std::string(text.substr(begin, end - begin));
}

Error selectPages(const std::vector<std::string>& tokens, int pageCount, std::vector<int>* pages) {
  pages->clear();
  std::vector<bool> on(static_cast<size_t>(std::max(pageCount, 0)) + 1, false);
  const int64_t p = pageCount;
  for (const auto& s : tokens) {
    Token t;
    if (!parseToken(s, &t)) return errorf("invalid page selection: %s", quote(s).c_str());
    auto set = [&](int64_t page) {
      if (page >= 1 && page <= p) on[static_cast<size_t>(page)] = !t.negated;
    };
    if (t.kind == Token::kEven || t.kind == Token::kOdd) {
      for (int64_t i = t.kind == Token::kEven ? 2 : 1; i <= p; i += 2) set(i);
      continue;
    }
    int64_t lo = t.lo.at(p);
    int64_t hi = t.hi.at(p);
    if (t.loMustExist && lo < 1) continue;
    for (int64_t i = std::max<int64_t>(lo, 1); i <= std::min(hi, p); ++i) set(i);
  }
  for (int i = 1; i <= pageCount; ++i) {
    if (on[static_cast<size_t>(i)]) pages->push_back(i);
  }
  return Error();
}

}  // namespace vellora
