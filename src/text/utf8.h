// UTF-8 to code points and back, for the text engine. Bytes that are not
// valid UTF-8 count as U+FFFD, one per byte.
#pragma once

#include <string>
#include <string_view>

namespace vellora {

// The code point that starts at text[*i], advancing *i past it: one byte
// that is not valid UTF-8 gives U+FFFD. *i must be below text.size().
char32_t nextCodePoint(std::string_view text, size_t* i);

// The code points of `text`.
std::u32string decodeUtf8(std::string_view text);

// Appends the UTF-8 form of `c` to `out`; a value that is no Unicode scalar
// (a surrogate, or above U+10FFFF) is written as U+FFFD.
void appendUtf8(std::string& out, char32_t c);

// The UTF-8 form of `text`.
std::string encodeUtf8(std::u32string_view text);

// The length of `text` without a UTF-8 sequence that its end cuts short
// (the last lead byte among its last three bytes, with what follows it, when
// it announces more bytes than follow). Text that arrives in runs decodes as
// the whole would when each run's cut end is put before the next run.
size_t wholeSequences(std::string_view text);

}  // namespace vellora
