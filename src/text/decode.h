// Plain-text files as the text-to-PDF tool reads them: the bytes decoded
// into UTF-8 text, line ends and control characters made regular, and the
// test that sends a text to the browser's print route.
//
// A file may be as large as an upload, so it is read in runs, twice: once to
// decide its encoding (which a single byte near the end can change), and
// once to decode it. Decoding in runs gives exactly the text that decoding
// the whole at once gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/durable_file.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// How the bytes of a text file are read. A UTF-8 byte order mark is dropped;
// a UTF-16 one (either byte order) makes the rest UTF-16 in that order. The
// rest is UTF-8 when all of it is valid UTF-8, else Windows-1252.
struct textEncoding {
  enum Kind { kUtf8, kUtf16LE, kUtf16BE, kWindows1252 };
  Kind kind = kUtf8;
  int skip = 0;  // bytes of the byte order mark at the start, dropped
  // The bytes were not UTF-8 and are read as Windows-1252.
  bool western() const { return kind == kWindows1252; }
};

// Decides the encoding of a file from all of its bytes, given in runs of any
// length.
class EncodingSniffer {
 public:
  void add(std::string_view bytes);
  // The encoding, once every run has been added.
  textEncoding finish();
  // After finish(), when the encoding is UTF-8: whether the text holds a
  // character of needsComplexShaping's blocks.
  bool complexIfUtf8() const { return complex_; }

 private:
  void start();
  void validate(std::string_view bytes);
  std::string head_;  // the first bytes, until the byte order mark is known
  bool started_ = false;
  textEncoding enc_;
  bool invalid_ = false;
  bool complex_ = false;
  std::string cut_;  // a sequence cut at the end of the last run
};

// Decodes a file in the encoding its sniffer decided, run by run: the
// concatenation of what it gives is the text of the whole file. Each call
// gives whole characters; a character cut at the end of a run waits for the
// next run.
class TextDecoder {
 public:
  explicit TextDecoder(const textEncoding& encoding) : enc_(encoding), skip_(encoding.skip) {}
  // Appends the text of `bytes`, the file's next run, to `*out`.
  void add(std::string_view bytes, std::string* out);
  // Appends what the last run left waiting (a last odd byte of UTF-16 is
  // ignored; a lone high surrogate gives U+FFFD).
  void finish(std::string* out);

 private:
  textEncoding enc_;
  int skip_;
  std::string cut_;             // UTF-8: a cut sequence; UTF-16: an odd byte
  char32_t highSurrogate_ = 0;  // UTF-16: waiting for its low half
};

// normalizeText run by run: a CR at the end of one run and an LF at the
// start of the next make one line feed.
class TextNormalizer {
 public:
  // Appends the normalised `text` to `*out`.
  void add(std::string_view text, std::string* out);

 private:
  bool afterCR_ = false;
};

// The text of a file's bytes, in UTF-8.
struct decodedText {
  std::string text;
  bool western = false;  // the bytes were not UTF-8 and were read as Windows-1252
};

// Decodes the bytes of a text file. A UTF-8 byte order mark is dropped; a
// UTF-16 one (either byte order) makes the rest UTF-16 in that order, a last
// odd byte ignored and an unpaired surrogate giving U+FFFD. Bytes that are
// valid UTF-8 are kept as they are; any others are read as Windows-1252,
// with the five bytes it leaves undefined (81, 8D, 8F, 90, 9D) giving
// U+FFFD, and the result is marked western. Never fails.
decodedText decodeText(std::string_view bytes);

// `text` with every CR LF pair and then every other CR made a line feed,
// every tab made four spaces, and every other character below U+0020 but
// the line feed removed. DEL and the C1 controls stay.
std::string normalizeText(std::string_view text);

// True when `text` (UTF-8) holds a character of a script that needs a full
// shaping engine: U+0900–U+0DFF (Devanagari to Sinhala), U+0E00–U+0EFF
// (Thai, Lao), U+0F00–U+109F (Tibetan, Myanmar) or U+1780–U+17FF (Khmer).
bool needsComplexShaping(std::string_view text);

// The first reading of a text file: its encoding, and needsComplexShaping of
// its text.
struct textScan {
  textEncoding encoding;
  bool complex = false;
};

// Reads the file at `path` in runs and tells how to decode it and whether
// its text needs the browser's print route. Fails with the read error, or
// when `ctx` ends.
Error scanTextFile(const std::string& path, const ConvContext& ctx, textScan* out);

// Pushes the text of the file at `path` into `sink` in runs of whole
// characters: decoded in `encoding` (decodeText) and normalised
// (normalizeText), never held whole. Fails with the read error or the
// sink's.
Error readTextFile(const std::string& path, const textEncoding& encoding, const Sink& sink);

}  // namespace vellora
