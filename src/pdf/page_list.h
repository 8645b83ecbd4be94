// Page lists as users type them for split and rotate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vellora {

// Reads a page list as typed ("1-3, 5", "even,!4", "l-2-"): white space
// anywhere is dropped, then the text must be comma-separated tokens of the
// page-list syntax. Gives the tokens in the order typed, or none for blank
// text. The error's text is not meant for users; callers word their own.
Error pageSelection(std::string_view text, std::vector<std::string>* tokens);

// The page list as typed without the white space at either end: the same
// white space (Unicode's, no-break and ideographic spaces included) that
// pageSelection drops.
std::string trimPageList(std::string_view text);

// Applies tokens from pageSelection to a document of `pageCount` pages:
// plain tokens add pages, negated ones ("!" or "n") remove them, in order.
// Gives the selected page numbers (from 1) in ascending order; pages a token
// names outside the document are ignored. Takes time in proportion to the
// tokens' length plus the page count, whatever ranges the tokens name.
Error selectPages(const std::vector<std::string>& tokens, int pageCount, std::vector<int>* pages);

// The longest page-list label, in bytes, marker included.
inline constexpr size_t kPageLabelMax = 64;

// The label of an extract's file name: the tokens joined with "_" ("1-3,5"
// gives "1-3_5"). A label longer than kPageLabelMax bytes keeps the whole
// tokens that fit and ends in "…"; a first token too long on its own is cut
// (tokens are ASCII, so any byte is a character boundary).
std::string pageListLabel(const std::vector<std::string>& tokens);

}  // namespace vellora
