/*
 * Builds the Error values and the text used in user-facing messages: printf-style formatting into
 * std::string, hex digits, UTF-8 decoding and Go-style quoting. format and errorf both go through
 * vformat, which tries a stack buffer first and allocates only when the result does not fit. quote
 * and quoteShort use utf8Length, a thin wrapper over utf8Decode, to decide for each position
 * whether bytes are copied as a UTF-8 sequence, escaped as \xNN, or escaped as a control
 * character. systemMessage and pathError turn an errno into a message in the same lower-case
 * style.
 */
#include "util/error.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace vellora {

Error Error::bodyLimit(int64_t limit) {
  return Error(format("request body too large (limit %lld bytes)",
                      static_cast<long long>(limit)),
               ErrorKind::kBodyLimit, limit);
}

Error Error::wrap(std::string_view prefix) const {
  // A success value stays a success: wrapping adds no message, so Error().wrap("x: ") is still
  // false.
  if (!failed_) return *this;
  Error e = *this;
  e.message_ = std::string(prefix) + message_;
  return e;
}

std::string vformat(const char* fmt, va_list ap) {
  char small[256];
  va_list copy;
  // vsnprintf consumes a va_list, so the first attempt uses a copy and ap stays usable for the
  // second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n excludes the terminator, so a 255-character result fits the 256-byte buffer, while 256
  // characters take the heap path.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  // One extra byte for the terminator vsnprintf writes; the resize below drops it again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

Error errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return Error(std::move(s));
}

std::string hexDigits(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    // High half first: 0xa5 gives 'a' then '5'.
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

size_t utf8Decode(std::string_view s, size_t i, uint32_t* cp, bool surrogates) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 would pass
  // U+10FFFF, so these ranges leave them out; continuation bytes 0x80 to 0xBF as a lead fall to
  // the else.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    *cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid rather than read past s.size().
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (d & 0x3F);
  }
  const bool surrogate = *cp >= 0xD800 && *cp <= 0xDFFF;
  // Three-byte values below 0x800 are overlong (E0 80 80 decodes to 0), and four-byte values must
  // lie in 0x10000 to 0x10FFFF.
  if ((n == 3 && (*cp < 0x800 || (surrogate && !surrogates))) ||
      (n == 4 && (*cp < 0x10000 || *cp > 0x10FFFF)))
    return 0;
  return n;
}

size_t utf8Length(std::string_view s, size_t i) {
  uint32_t cp;
  return utf8Decode(s, i, &cp);
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8Length(text, i);
    // A byte that starts no valid sequence is escaped alone and the scan resumes at the next byte,
    // so a bad lead byte never swallows the ASCII after it.
    if (n == 0) {
      out += format("\\x%02x", c);
      i++;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += format("\\x%02x", c);
        else
          out += static_cast<char>(c);
    }
    i++;
  }
  out += '"';
  return out;
}

std::string quoteShort(std::string_view text, size_t maxChars) {
  size_t end = 0;
  // Invalid bytes have length 0, so the max counts each as one character and keeps end moving; for
  // "ab" + é + é + "cd" with maxChars 3, end stops after 4 bytes.
  for (size_t chars = 0; end < text.size() && chars < maxChars; chars++)
    end += std::max<size_t>(utf8Length(text, end), 1);
  // Exactly maxChars characters with nothing after them is not a cut, so no ellipsis is added.
  if (end >= text.size()) return quote(text);
  return quote(std::string(text.substr(0, end)) + "…");
}

std::string systemMessage(int errnum) {
  std::string s = std::strerror(errnum);
  // The first letter is lowered only when the second is not upper case, so a message opening with
  // an acronym keeps it; a one-letter message is lowered.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      (s.size() < 2 || !std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return Error(std::string(op) + " " + std::string(path) + ": " +
               systemMessage(errnum));
}

}  // namespace vellora
