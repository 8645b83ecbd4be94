#include "text/decode.h"

#include <gtest/gtest.h>

#include <string>

namespace vellora {
namespace {

using namespace std::string_literals;

TEST(DecodeTextTest, Table) {
  struct {
    const char* name;
    std::string bytes;
    std::string text;
    bool western;
  } cases[] = {
      {"empty", "", "", false},
      {"plain UTF-8", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", false},
      {"UTF-8 mark dropped", "\xEF\xBB\xBFHi", "Hi", false},
      {"UTF-8 mark, then bytes that are not UTF-8", "\xEF\xBB\xBF\xE9t\xE9", "\xC3\xA9t\xC3\xA9",
       true},
      // "Aé😀" and an odd last byte.
      {"UTF-16 little-endian",
       "\xFF\xFE"
       "A\0\xE9\0\x3D\xD8\x00\xDE\x41"s,
       "A\xC3\xA9\xF0\x9F\x98\x80", false},
      {"UTF-16 big-endian",
       "\xFE\xFF"
       "\0A\0\xE9\xD8\x3D\xDE\x00\x41"s,
       "A\xC3\xA9\xF0\x9F\x98\x80", false},
      {"UTF-16 unpaired surrogates",
       "\xFE\xFF"
       "\xD8\x3D\0A\xDE\x00"s,
       "\xEF\xBF\xBD"
       "A\xEF\xBF\xBD",
       false},
      {"UTF-16 mark alone", "\xFF\xFE", "", false},
      {"a lone E9 is Western", "caf\xE9", "caf\xC3\xA9", true},
      {"Windows-1252 upper half", "\x80\x93\x99\x9F\xA0\xFF",
       "\xE2\x82\xAC\xE2\x80\x9C\xE2\x84\xA2\xC5\xB8\xC2\xA0\xC3\xBF", true},
      {"its five undefined bytes", "\x81\x8D\x8F\x90\x9D",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"an overlong form is not UTF-8", "\xC0\xAF", "\xC3\x80\xC2\xAF", true},
      {"an encoded surrogate is not UTF-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC", true},
      {"a cut sequence is not UTF-8", "ab\xE2\x82", "ab\xC3\xA2\xE2\x80\x9A", true},
  };
  for (const auto& c : cases) {
    decodedText d = decodeText(c.bytes);
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.western, c.western) << c.name;
  }
}

TEST(NormalizeTextTest, Table) {
  struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"CR LF and lone CR end lines", "a\r\nb\rc\n\rd\r\r\ne", "a\nb\nc\n\nd\n\ne"},
      {"a tab is four spaces", "a\tb\t", "a    b    "},
      {"NUL, form feed and other controls vanish",
       "a\0b\fc\x1B\x01\x1F"s
       "d",
       "abcd"},
      {"DEL and C1 controls stay",
       "a\x7F"
       "b\xC2\x85"
       "c",
       "a\x7F"
       "b\xC2\x85"
       "c"},
      {"other text unchanged", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D x",
       "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeText(c.in), c.out) << c.name;
}

TEST(NeedsComplexShapingTest, Table) {
  struct {
    const char* name;
    std::string text;
    bool needs;
  } cases[] = {
      {"Latin", "plain text", false},
      {"Devanagari, first of the blocks", "x \xE0\xA4\x80", true},   // U+0900
      {"Sinhala, end of the first block", "\xE0\xB7\xBF", true},     // U+0DFF
      {"Thai", "hello \xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1", true},  // สวั
      {"Tibetan", "\xE0\xBC\x80", true},                             // U+0F00
      {"Myanmar, end of its block", "\xE1\x82\x9F", true},           // U+109F
      {"Georgian, just past it", "\xE1\x82\xA0", false},             // U+10A0
      {"Khmer", "\xE1\x9E\x80", true},                               // U+1780
      {"just past Khmer", "\xE1\xA0\x80", false},                    // U+1800
      {"Arabic goes the generator route", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", false},
      {"Hebrew", "\xD7\xA9\xD7\x9C", false},
      {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", false},
      {"just below Devanagari", "\xE0\xA3\xBF", false},  // U+08FF
  };
  for (const auto& c : cases) EXPECT_EQ(needsComplexShaping(c.text), c.needs) << c.name;
}

}  // namespace
}  // namespace vellora
