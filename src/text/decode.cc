#include "text/decode.h"

#include <algorithm>
#include <cstdint>
#include <functional>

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

bool isComplexScript(char32_t c) {
  return (c >= 0x0900 && c <= 0x0DFF) || (c >= 0x0E00 && c <= 0x0EFF) ||
         (c >= 0x0F00 && c <= 0x109F) || (c >= 0x1780 && c <= 0x17FF);
}

// The file's bytes in the runs its reader gives.
Error eachRun(const std::string& path, const std::function<Error(std::string_view)>& f) {
  return readFileInto(path, [&](const char* p, size_t n) { return f(std::string_view(p, n)); });
}

}  // namespace

// ------------------------------------------------------------- the sniffer

void EncodingSniffer::add(std::string_view bytes) {
  if (!started_) {
    // The byte order mark is known from the first three bytes.
    size_t take = std::min<size_t>(3 - head_.size(), bytes.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (head_.size() < 3) return;
    start();
  }
  validate(bytes);
}

// The marks are tested in the order UTF-8, UTF-16 little-endian, UTF-16
// big-endian, on the first three bytes (or all of them, when fewer).
void EncodingSniffer::start() {
  started_ = true;
  if (head_.starts_with("\xEF\xBB\xBF")) {
    enc_.skip = 3;
  } else if (head_.starts_with("\xFF\xFE")) {
    enc_ = {textEncoding::kUtf16LE, 2};
  } else if (head_.starts_with("\xFE\xFF")) {
    enc_ = {textEncoding::kUtf16BE, 2};
  } else {
    validate(head_);
  }
}

void EncodingSniffer::validate(std::string_view bytes) {
  if (enc_.kind != textEncoding::kUtf8 || invalid_) return;
  std::string joined;
  if (!cut_.empty()) {
    joined = cut_;
    joined.append(bytes);
    bytes = joined;
    cut_.clear();
  }
  const size_t whole = wholeSequences(bytes);
  for (size_t i = 0; i < whole;) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i++;
      continue;
    }
    // A sequence cut at `whole` is a lead byte followed by one that is no
    // continuation byte: invalid in the whole text as well.
    size_t n = utf8Length(bytes.substr(0, whole), i);
    if (n == 0) {
      invalid_ = true;
      return;
    }
    if (complex_) {
      i += n;
    } else {
      complex_ = isComplexScript(nextCodePoint(bytes, &i));
    }
  }
  cut_.assign(bytes.substr(whole));
}

textEncoding EncodingSniffer::finish() {
  if (!started_) start();  // fewer than three bytes in all
  // A sequence still cut at the end of the file is not UTF-8.
  if (enc_.kind == textEncoding::kUtf8 && !invalid_ && !cut_.empty()) invalid_ = true;
  if (enc_.kind == textEncoding::kUtf8 && invalid_) enc_.kind = textEncoding::kWindows1252;
  return enc_;
}

// ------------------------------------------------------------- the decoder

void TextDecoder::add(std::string_view bytes, std::string* out) {
  if (skip_ > 0) {
    size_t drop = std::min<size_t>(static_cast<size_t>(skip_), bytes.size());
    bytes.remove_prefix(drop);
    skip_ -= static_cast<int>(drop);
  }
  switch (enc_.kind) {
    case textEncoding::kUtf8: {
      // Valid throughout (the sniffer said so): the bytes are the text.
      std::string joined;
      if (!cut_.empty()) {
        joined = cut_;
        joined.append(bytes);
        bytes = joined;
      }
      size_t whole = wholeSequences(bytes);
      out->append(bytes.substr(0, whole));
      cut_.assign(bytes.substr(whole));
      break;
    }
    case textEncoding::kUtf16LE:
    case textEncoding::kUtf16BE: {
      const bool big = enc_.kind == textEncoding::kUtf16BE;
      auto put = [&](char32_t u) {
        if (highSurrogate_) {
          char32_t high = highSurrogate_;
          highSurrogate_ = 0;
          if (u >= 0xDC00 && u <= 0xDFFF) {
            appendUtf8(*out, 0x10000 + ((high - 0xD800) << 10) + (u - 0xDC00));
            return;
          }
          appendUtf8(*out, high);  // unpaired: U+FFFD
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
          highSurrogate_ = u;
          return;
        }
        appendUtf8(*out, u);  // a lone low surrogate gives U+FFFD
      };
      auto unit = [big](unsigned char a, unsigned char b) -> char32_t {
        return big ? (a << 8 | b) : (b << 8 | a);
      };
      size_t i = 0;
      if (!cut_.empty() && !bytes.empty()) {
        put(unit(static_cast<unsigned char>(cut_[0]), static_cast<unsigned char>(bytes[0])));
        cut_.clear();
        i = 1;
      }
      if (out->empty()) out->reserve(bytes.size());
      for (; i + 1 < bytes.size(); i += 2)
        put(unit(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1])));
      if (i < bytes.size()) cut_.assign(1, bytes[i]);
      break;
    }
    case textEncoding::kWindows1252: {
      if (out->empty()) out->reserve(bytes.size() + bytes.size() / 2);
      for (unsigned char b : bytes) {
        char32_t c = b;
        if (b >= 0x80 && b < 0xA0) c = kWindows1252High[b - 0x80];
        appendUtf8(*out, c);
      }
      break;
    }
  }
}

void TextDecoder::finish(std::string* out) {
  // UTF-8 that ends cut short is kept as it is, as the whole would be (the
  // sniffer never calls such a file UTF-8); a last odd byte of UTF-16 is
  // ignored.
  if (enc_.kind == textEncoding::kUtf8) out->append(cut_);
  cut_.clear();
  if (highSurrogate_) appendUtf8(*out, highSurrogate_);
  highSurrogate_ = 0;
}

void TextNormalizer::add(std::string_view text, std::string* out) {
  // Reserved only for a fresh output: a string grown run by run keeps its
  // own doubling.
  if (out->empty()) out->reserve(text.size());
  // Bytes below 0x20 never occur inside a UTF-8 sequence, so a byte-wise
  // pass sees every control character and nothing else.
  for (char c : text) {
    if (c == '\n' && afterCR_) {
      afterCR_ = false;  // the LF of a CR LF pair
      continue;
    }
    afterCR_ = c == '\r';
    if (c == '\r') {
      *out += '\n';
    } else if (c == '\t') {
      *out += "    ";
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\n') {
      *out += c;
    }
  }
}

// ------------------------------------------------------------ whole texts

decodedText decodeText(std::string_view bytes) {
  EncodingSniffer sniffer;
  sniffer.add(bytes);
  textEncoding enc = sniffer.finish();
  decodedText d;
  TextDecoder decoder(enc);
  decoder.add(bytes, &d.text);
  decoder.finish(&d.text);
  d.western = enc.western();
  return d;
}

std::string normalizeText(std::string_view text) {
  std::string out;
  TextNormalizer().add(text, &out);
  return out;
}

bool needsComplexShaping(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      i++;
      continue;
    }
    if (isComplexScript(nextCodePoint(text, &i))) return true;
  }
  return false;
}

// ------------------------------------------------------------------ files

Error scanTextFile(const std::string& path, const ConvContext& ctx, textScan* out) {
  EncodingSniffer sniffer;
  if (Error e = eachRun(path, [&](std::string_view run) {
        sniffer.add(run);
        return ctx.check();
      }))
    return e;
  out->encoding = sniffer.finish();
  if (out->encoding.kind == textEncoding::kUtf8) {
    out->complex = sniffer.complexIfUtf8();
    return Error();
  }
  // The answer needs the decoded text; the first such character ends the
  // reading (an error is what stops a reader).
  out->complex = false;
  Error e = readTextFile(path, out->encoding, [&](const char* p, size_t n) {
    if (needsComplexShaping(std::string_view(p, n))) {
      out->complex = true;
      return Error("found");
    }
    return ctx.check();
  });
  return out->complex ? Error() : e;
}

Error readTextFile(const std::string& path, const textEncoding& encoding, const Sink& sink) {
  TextDecoder decoder(encoding);
  TextNormalizer normalizer;
  std::string decoded, text;
  auto give = [&]() -> Error {
    normalizer.add(decoded, &text);
    decoded.clear();
    if (text.empty()) return Error();
    Error e = sink(text.data(), text.size());
    text.clear();
    return e;
  };
  if (Error e = eachRun(path, [&](std::string_view run) {
        decoder.add(run, &decoded);
        return give();
      }))
    return e;
  decoder.finish(&decoded);
  return give();
}

}  // namespace vellora
