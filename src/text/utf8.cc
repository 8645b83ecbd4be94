/*
 * Converts between UTF-8 bytes and code points, with U+FFFD for each invalid byte, and finds where
 * a chunk of UTF-8 ends on a whole sequence.
 */
#include "text/utf8.h"

#include "util/error.h"

namespace vellora {

char32_t nextCodePoint(std::string_view text, size_t* i) {
  unsigned char b = static_cast<unsigned char>(text[*i]);
  if (b < 0x80) {
    ++*i;
    return b;
  }
  size_t n = utf8Length(text, *i);
  if (n == 0) {
    ++*i;
    return U'\uFFFD';
  }
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9, 0xC3 & 0x1F is 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
  char32_t c = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) c = (c << 6) | (static_cast<unsigned char>(text[*i + k]) & 0x3F);
  *i += n;
  return c;
}

std::u32string decodeUtf8(std::string_view text) {
  std::u32string out;
  // Every code point takes at least one byte, so the byte count bounds the result's length.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) out.push_back(nextCodePoint(text, &i));
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // For U+20AC, the three bytes come out as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) appendUtf8(out, c);
  return out;
}

size_t wholeSequences(std::string_view text) {
  size_t n = text.size();
  // For text ending in E2 82, the last byte is a continuation byte and the one before is a lead
  // that wants 3 > 2, so the result is n−2. A complete four-byte sequence leaves only continuation
  // bytes among the last three, so the loop ends and n is returned.
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    auto b = static_cast<unsigned char>(text[n - back]);
    if (b < 0x80) return n;  // ASCII ends any sequence
    if (b < 0xC0) continue;  // a continuation byte: look further back
    size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return want > back ? n - back : n;
  }
  return n;
}

}  // namespace vellora
