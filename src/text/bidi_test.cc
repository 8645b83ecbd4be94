#include "text/bidi.h"

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace vellora {
namespace {

// Code points as text, for rows written as U+ lists.
std::string cps(std::u32string s) { return encodeUtf8(s); }

// Code points of a text as "U+0628 U+064E", for readable failures.
std::string hex(const std::string& s) {
  std::string out;
  for (char32_t c : decodeUtf8(s)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%sU+%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

TEST(Bidi, DirectionClasses) {
  struct Row {
    char32_t c;
    DirClass want;
  } rows[] = {
      {U'a', DirClass::kL},         {U'Ж', DirClass::kL},
      {0x05D0, DirClass::kR},                                // alef
      {0x0628, DirClass::kR},       {0x064E, DirClass::kR},  // Arabic fatha: a mark in an RTL block
      {0x0301, DirClass::kL},                                // combining acute: a mark outside
      {U'7', DirClass::kN},         {0x0663, DirClass::kN},  // Arabic-Indic three
      {U' ', DirClass::kNeutral},   {U',', DirClass::kNeutral},
      {0x060C, DirClass::kNeutral},  // Arabic comma
      {0xFE8F, DirClass::kR},       {0xFFFD, DirClass::kNeutral},
  };
  for (const Row& r : rows) EXPECT_EQ(dirClass(r.c), r.want) << hex(cps(std::u32string(1, r.c)));
  EXPECT_TRUE(isRTL(0x0590) && isRTL(0x08FF) && isRTL(0xFB1D) && isRTL(0xFDFF) && isRTL(0xFE70) &&
              isRTL(0xFEFF));
  EXPECT_FALSE(isRTL(0x058F) || isRTL(0x0900) || isRTL(0xFB1C) || isRTL(0xFE00) || isRTL(0xFF00));
  EXPECT_TRUE(isStrongL(U'é'));
  EXPECT_FALSE(isStrongL(0x05D0) || isStrongL(U'1') || isStrongL(U'-'));
}

TEST(Bidi, ParagraphDirection) {
  struct Row {
    const char* line;
    bool rtl;
  } rows[] = {
      {"123 שלום abc", true},  // digits are skipped
      {"abc שלום", false},
      {"12:30, 1/2 - (3)", false},  // no letter at all
      {"\u064E\u05D0", true},       // a leading mark is skipped
      {"", false},
      {"  ...مرحبا", true},
  };
  for (const Row& r : rows) EXPECT_EQ(paragraphRTL(r.line), r.rtl) << r.line;
}

TEST(Bidi, VisualOrder) {
  struct Row {
    const char* line;
    bool rtl;
    const char* want;
  } rows[] = {
      {"abc אבג def", false, "abc גבא def"},
      {"abc (אבג) def", false, "abc (גבא) def"},  // brackets at level 0 keep their shape
      {"(אבג)", true, "(גבא)"},                   // reversed and mirrored
      {"אבג 123", true, "123 גבא"},
      {"אבג 1,234.5", true, "1,234.5 גבא"},   // separators joined into the number
      {"אבג 1,234.5", false, "גבא 1,234.5"},  // numbers count as L for neutrals
      {"abc 123 אבג", true, "גבא abc 123"},   // one level-2 run keeps its order
      {"a-b", true, "a-b"},
      {"", true, ""},
      {"12:30 אבג", true, "גבא 12:30"},
      {"אבג «דה» ו", true, "ו «הד» גבא"},
      {"x [אב] y", true, "y [בא] x"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(visualOrder(r.line, r.rtl), r.want) << r.line << (r.rtl ? " (rtl)" : " (ltr)");
}

TEST(Bidi, ShapeArabic) {
  struct Row {
    std::u32string in, want;
  } rows[] = {
      {U"\u0628", U"\uFE8F"},
      {U"\u0628\u0628", U"\uFE91\uFE90"},
      {U"\u0628\u0628\u0628", U"\uFE91\uFE92\uFE90"},
      {U"\u0643\u062A\u0628", U"\uFEDB\uFE98\uFE90"},
      {U"\u0645\u0631\u062D\u0628\u0627", U"\uFEE3\uFEAE\uFEA3\uFE92\uFE8E"},  // reh ends a group
      // Lam-alef.
      {U"\u0644\u0627", U"\uFEFB"},
      {U"\u0628\u0644\u0627", U"\uFE91\uFEFC"},
      {U"\u0633\u0644\u0627\u0645", U"\uFEB3\uFEFC\uFEE1"},
      {U"\u0644\u0623", U"\uFEF7"},
      {U"\u0644\u064E\u0627", U"\uFEFB\u064E"},  // the mark moves behind the ligature
      {U"\u0644\u0622", U"\uFEF5"},
      {U"\u0628\u0644\u0625", U"\uFE91\uFEFA"},
      // Marks, tatweel, hamza and letters outside the table.
      {U"\u0628\u064E", U"\uFE8F\u064E"},
      {U"\u0628\u064E\u0628", U"\uFE91\u064E\uFE90"},  // joining looks through the mark
      {U"\u0640\u0628", U"\u0640\uFE90"},
      {U"\u0628\u0640", U"\uFE91\u0640"},
      {U"\u0621\u0628", U"\u0621\uFE8F"},
      {U"\u0628\u0621", U"\uFE8F\u0621"},
      {U"\u0628\u06BE\u0628", U"\uFE8F\u06BE\uFE8F"},
      {U"\u0628 \u0628", U"\uFE8F \uFE8F"},
      {U"\u067E\u0698\u06AF\u06CC", U"\uFB58\uFB8B\uFB94\uFBFD"},  // Persian letters
      {U"abc \u05D0\u05D1", U"abc \u05D0\u05D1"},                  // no table letter
      {U"", U""},
  };
  for (const Row& r : rows)
    EXPECT_EQ(hex(shapeArabic(cps(r.in))), hex(cps(r.want))) << hex(cps(r.in));
  EXPECT_TRUE(isHaraka(0x064B) && isHaraka(0x065F) && isHaraka(0x0670));
  EXPECT_FALSE(isHaraka(0x064A) || isHaraka(0x0660) || isHaraka(0x0640));
}

TEST(Bidi, InvalidUtf8CountsAsReplacementCharacter) {
  // A stray byte is one neutral character: it sits between two R runs, so it
  // takes level 1 and moves with them.
  EXPECT_EQ(visualOrder("\xD7\x90\xFF\xD7\x91", true), "\xD7\x91\xEF\xBF\xBD\xD7\x90");
  EXPECT_FALSE(paragraphRTL("\xFF\xFE"));
  EXPECT_EQ(shapeArabic("\xFF"), "\xFF");  // no table letter: unchanged
}

}  // namespace
}  // namespace vellora
