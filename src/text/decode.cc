#include "text/decode.h"

#include <cstdint>

#include "text/utf8.h"
#include "util/error.h"

namespace vellora {

namespace {

// Windows-1252 from 0x80 to 0x9F; the rest of its upper half is Latin-1.
// The five bytes it leaves undefined give the replacement character: they
// stand for nothing in this code page, and a visible mark tells the reader
// that something could not be read, where a control character would vanish.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,  // 88
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,  // 98
};

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string fromUtf16(std::string_view bytes, bool bigEndian) {
  const size_t units = bytes.size() / 2;  // a last odd byte is ignored
  auto unit = [&](size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[2 * k]);
    auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  for (size_t k = 0; k < units; k++) {
    char32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        k++;
        continue;
      }
    }
    // An unpaired surrogate is no character: appendUtf8 writes U+FFFD.
    appendUtf8(out, u);
  }
  return out;
}

std::string fromWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (unsigned char b : bytes) {
    char32_t c = b;
    if (b >= 0x80 && b < 0xA0) c = kWindows1252High[b - 0x80];
    appendUtf8(out, c);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && s.substr(0, head.size()) == head;
}

}  // namespace

decodedText decodeText(std::string_view bytes) {
  if (startsWith(bytes, "\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (startsWith(bytes, "\xFF\xFE")) {
    return {fromUtf16(bytes.substr(2), false), false};
  } else if (startsWith(bytes, "\xFE\xFF")) {
    return {fromUtf16(bytes.substr(2), true), false};
  }
  if (validUtf8(bytes)) return {std::string(bytes), false};
  return {fromWindows1252(bytes), true};
}

std::string normalizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes below 0x20 never occur inside a UTF-8 sequence, so a byte-wise
  // pass sees every control character and nothing else.
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
    } else if (c == '\t') {
      out += "    ";
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\n') {
      out += c;
    }
  }
  return out;
}

bool needsComplexShaping(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i++;
      continue;
    }
    char32_t c = nextCodePoint(text, &i);
    if ((c >= 0x0900 && c <= 0x0DFF) || (c >= 0x0E00 && c <= 0x0EFF) ||
        (c >= 0x0F00 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF))
      return true;
  }
  return false;
}

}  // namespace vellora
