// Right-to-left ordering and Arabic shaping. The PDF writer draws characters
// left to right, one glyph each, so Hebrew, Arabic and Persian lines are
// handed to it already shaped and in visual order. Pure functions on UTF-8
// text; bytes that are not valid UTF-8 count as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace vellora {

// The direction class of a character: R (right-to-left letter or mark), N
// (decimal digit), L (left-to-right letter, or mark outside the
// right-to-left blocks), or neutral (spaces, punctuation, symbols).
enum class DirClass { kR, kN, kL, kNeutral };

// True for a code point in a right-to-left block: U+0590–U+08FF,
// U+FB1D–U+FDFF or U+FE70–U+FEFF.
bool isRTL(char32_t c);

// True for a letter (Unicode category L).
bool isLetter(char32_t c);

// True for a letter (Unicode category L) outside the right-to-left blocks.
bool isStrongL(char32_t c);

// The direction class of `c`.
DirClass dirClass(char32_t c);

// True when `line` is a right-to-left paragraph: its first letter, marks,
// digits and everything else skipped, is in a right-to-left block. A line
// without letters is left-to-right.
bool paragraphRTL(std::string_view line);

// `line` (logical order) in visual order, left to right, for a paragraph of
// the given direction: three embedding levels, numbers kept together across
// "," "." "/" ":", and brackets mirrored where they read right to left.
std::string visualOrder(std::string_view line, bool rtl);

// True for an Arabic mark that joining looks through: U+064B–U+065F and
// U+0670.
bool isHaraka(char32_t c);

// True when shaping never looks across `c`: it is neither a letter of the
// shaping table, nor tatweel, nor a haraka. A text cut right after such a
// character shapes, piece by piece, as it does whole.
bool endsJoining(char32_t c);

// `text` with each Arabic letter of the shaping table replaced by its
// isolated, final, initial or medial presentation form, and lam followed by
// alef made one ligature; still in logical order. A text without such
// letters comes back unchanged.
std::string shapeArabic(std::string_view text);

}  // namespace vellora
