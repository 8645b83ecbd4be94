// Plain-text files as the text-to-PDF tool reads them: the bytes decoded
// into UTF-8 text, line ends and control characters made regular, and the
// test that sends a text to the browser's print route.
#pragma once

#include <string>
#include <string_view>

namespace vellora {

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

}  // namespace vellora
