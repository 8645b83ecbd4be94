/*
 * Table tests of the two option parsers behind text to PDF: each case feeds one field to
 * fontSizeFrom or fontFrom and compares the result, naming the field on failure.
 */
#include "app/text.h"

#include <gtest/gtest.h>

namespace vellora {
namespace {

TEST(TextOptionsTest, FontSize) {
  struct {
    const char* field;
    double size;
  } cases[] = {
      {"", 11},    {"5", 11},      {"36.5", 11},  {"abc", 11}, {"Inf", 11},
      {"NaN", 11}, {"-Inf", 11},   {"1e999", 11}, {" 12", 11}, {"12pt", 11},
      {"6", 6},    {"10.5", 10.5}, {"36", 36},    {"+14", 14}, {"2e1", 20},
  };
  // " 12" gets 11 because a leading space is refused before strtod, "1e999" because strtod reports
  // ERANGE; "2e1" reads as 20, inside 6 to 36.
  for (const auto& c : cases) EXPECT_EQ(fontSizeFrom(c.field), c.size) << '"' << c.field << '"';
}

TEST(TextOptionsTest, Font) {
  struct {
    const char* field;
    const char* family;
  } cases[] = {
      {"Sans", "Sans"},  {"Serif", "Serif"},  {"Mono", "Mono"},
      {"serif", "Sans"}, {"Courier", "Sans"}, {"", "Sans"},
  };
  // Only the exact spelling keeps a family: "serif" falls back to "Sans".
  for (const auto& c : cases) EXPECT_EQ(fontFrom(c.field), c.family) << '"' << c.field << '"';
}

}  // namespace
}  // namespace vellora
