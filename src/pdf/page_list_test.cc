// Page lists against a plain reading of their rules and against the cases
// the page's own reading shares, and the label an extract's file name
// carries.
#include "pdf/page_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vellora {
namespace {

// The rules read literally: every token sets or clears each page it names,
// in order. Slow (tokens times pages), which is why selectPages does not.
std::vector<int> plainReading(const std::vector<std::string>& tokens, int count) {
  // The vector is indexed by page number, so slot 0 goes unused; a count of 0 leaves no page.
  std::vector<bool> on(count + 1, false);
  for (std::string t : tokens) {
    bool negated = false;
    // A leading "!" or "n" marks the token negated and is stripped before its form is read;
    // "nl-2-" becomes negated "l-2-".
    if (t != "even" && t != "odd" && (t[0] == '!' || t[0] == 'n')) {
      negated = true;
      t = t.substr(1);
    }
    // Clamping to 1..count means a range past either end touches only real pages: "7-40" on 9
    // pages sets 7, 8 and 9.
    auto set = [&](long lo, long hi) {
      for (long i = std::max(lo, 1L); i <= std::min<long>(hi, count); ++i) on[i] = !negated;
    };
    auto num = [](const std::string& s) { return std::stol(s); };
    if (t == "even" || t == "odd") {
      // Parity tokens only set pages; the syntax has no negated "even" or "odd".
      for (int i = t == "even" ? 2 : 1; i <= count; i += 2) on[i] = true;
    } else if (t == "l") {
      set(count, count);
    } else if (t.rfind("l-", 0) == 0 && t.back() == '-') {
      long lo = count - num(t.substr(2, t.size() - 3));
      if (lo >= 1) set(lo, count);
    } else if (t.rfind("l-", 0) == 0) {
      long lo = count - num(t.substr(2));
      if (lo >= 1) set(lo, lo);
    } else if (t == "-l") {
      set(1, count);
    } else if (t.rfind("-l-", 0) == 0) {
      set(1, count - num(t.substr(3)));
    } else if (t[0] == '-') {
      set(1, num(t.substr(1)));
    } else if (size_t dash = t.find('-'); dash == std::string::npos) {
      set(num(t), num(t));
    } else {
      // The split is at the first dash, so "2-l-3" gives lo 2 and rest "l-3", that is up to
      // count-3.
      long lo = num(t.substr(0, dash));
      std::string rest = t.substr(dash + 1);
      if (rest.empty() || rest == "l") {
        set(lo, count);
      } else if (rest.rfind("l-", 0) == 0) {
        set(lo, count - num(rest.substr(2)));
      } else {
        set(lo, num(rest));
      }
    }
  }
  std::vector<int> pages;
  for (int i = 1; i <= count; ++i)
    if (on[i]) pages.push_back(i);
  return pages;
}

// Every list of up to three tokens from a set that covers each form, plain
// and negated, on documents of 0 to 9 pages: the order of tokens, overlaps,
// both parities and ranges past either end all meet.
TEST(PageSelection, AgreesWithThePlainReadingOfTheRules) {
  // Twenty forms cover each shape plain and negated, plus "12" and "7-40", which reach past the
  // end of small documents.
  const std::vector<std::string> forms = {"even",   "odd", "1",    "!2",   "n4",  "3-6",   "!2-5",
                                          "5-",     "!-3", "l",    "!l",   "l-1", "nl-2-", "2-l",
                                          "!2-l-3", "-l",  "-l-4", "n1-l", "12",  "7-40"};
  int lists = 0;
  // Index forms.size() for a or b means no token there, so lists hold one to three tokens: 21 × 21
  // × 20 = 8820 lists, hence the bound of 8000.
  for (size_t a = 0; a <= forms.size(); ++a)
    for (size_t b = 0; b <= forms.size(); ++b)
      for (size_t c = 0; c < forms.size(); ++c) {
        std::vector<std::string> tokens;
        for (size_t i : {a, b, c})
          if (i < forms.size()) tokens.push_back(forms[i]);
        for (int count = 0; count <= 9; ++count) {
          std::vector<int> got;
          ASSERT_FALSE(selectPages(tokens, count, &got));
          std::vector<int> want = plainReading(tokens, count);
          // The first mismatch is reported with its list and ends the test, rather than flooding
          // thousands of failures.
          if (got != want) {
            std::string list;
            for (auto& t : tokens) list += t + ",";
            ADD_FAILURE() << list << " on " << count << " pages";
            return;
          }
        }
        ++lists;
      }
  EXPECT_GT(lists, 8000);
}

TEST(PageSelection, LabelIsBoundedAtATokenBoundary) {
  auto split = [](const std::string& text) {
    std::vector<std::string> tokens;
    EXPECT_FALSE(pageSelection(text, &tokens)) << text;
    return tokens;
  };
  // The 40 tokens join to far more than 64 bytes. With a 3-byte "…" marker there is room for 61
  // bytes: "1" to "23" take 59, and "_24" would make 62, so the label stops at 23.
  std::string many;  // "1,2,...,40": far past the bound
  for (int i = 1; i <= 40; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  const std::string longNumber(200, '9');
  struct Case {
    std::string text, label;
  } cases[] = {
      {"1-3, 5", "1-3_5"},
      {"even,!4", "even_!4"},
      {std::string(64, '1'), std::string(64, '1')},  // exactly the bound: whole
      {many, "1_2_3_4_5_6_7_8_9_10_11_12_13_14_15_16_17_18_19_20_21_22_23…"},
      {longNumber + ",1", std::string(61, '9') + "…"},  // one token too long: cut
  };
  for (const auto& c : cases) {
    std::string label = pageListLabel(split(c.text));
    EXPECT_EQ(label, c.label) << c.text;
    EXPECT_LE(label.size(), kPageLabelMax) << c.text;
  }
}

TEST(PageSelection, ReadsThePageListSyntax) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> tokens;
  } cases[] = {
      {" 1 - 3 , 5 ", true, {"1-3", "5"}},
      {"1\t-\n3,\u00a05\u30002", true, {"1-3", "52"}},
      {"", true, {}},
      {"  \u2003 ", true, {}},
      {"even", true, {"even"}},
      {"odd", true, {"odd"}},
      {"l", true, {"l"}},
      {"l-1", true, {"l-1"}},
      {"l-1-", true, {"l-1-"}},
      {"2-l", true, {"2-l"}},
      {"2-l-1", true, {"2-l-1"}},
      {"-l", true, {"-l"}},
      {"-l-1", true, {"-l-1"}},
      {"-3", true, {"-3"}},
      {"8-", true, {"8-"}},
      {"!3", true, {"!3"}},
      {"n3", true, {"n3"}},
      {"nl-2-", true, {"nl-2-"}},
      {"1-10,!5", true, {"1-10", "!5"}},
      {"1,,3", false, {}},
      {",1", false, {}},
      {"1,", false, {}},
      {"1;3", false, {}},
      {"1-3x", false, {}},
      {"!even", false, {}},
      {"nodd", false, {}},
      {"abc", false, {}},
      {"1--3", false, {}},
      {"-", false, {}},
      {"l-", false, {}},
      {"!!3", false, {}},
      {"3-l-", false, {}},
      {"E", false, {}},
  };
  for (const auto& c : cases) {
    // "stale" shows whether the tokens are replaced on success.
    std::vector<std::string> tokens{"stale"};
    Error err = pageSelection(c.text, &tokens);
    EXPECT_EQ(!err, c.ok) << quote(c.text);
    if (c.ok) {
      EXPECT_EQ(tokens, c.tokens) << quote(c.text);
    }
  }
}

TEST(PageSelection, AppliesTokensInOrderToTenPages) {
  struct Case {
    const char* text;
    std::vector<int> pages;
  } cases[] = {
      {"1-10,!5", {1, 2, 3, 4, 6, 7, 8, 9, 10}},
      {"5,1-3", {1, 2, 3, 5}},
      {"12", {}},
      {"0", {}},
      {"0-2", {1, 2}},
      {"9-12", {9, 10}},
      {"5-3", {}},
      {"l", {10}},
      {"l-2", {8}},
      {"l-12", {}},
      {"l-2-", {8, 9, 10}},
      {"l-10-", {}},
      {"-3", {1, 2, 3}},
      {"-30", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"8-", {8, 9, 10}},
      {"11-", {}},
      {"3-l", {3, 4, 5, 6, 7, 8, 9, 10}},
      {"3-l-2", {3, 4, 5, 6, 7, 8}},
      {"-l", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"-l-7", {1, 2, 3}},
      {"even,!4", {2, 6, 8, 10}},
      {"odd", {1, 3, 5, 7, 9}},
      {"!3,3", {3}},
      {"3,n3", {}},
      {"even,n2-5,3", {3, 6, 8, 10}},
      {"2,2,2", {2}},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tokens;
    ASSERT_FALSE(pageSelection(c.text, &tokens)) << c.text;
    // The -1 seed catches a selectPages that appends without clearing.
    std::vector<int> pages{-1};
    ASSERT_FALSE(selectPages(tokens, 10, &pages)) << c.text;
    EXPECT_EQ(pages, c.pages) << c.text;
  }
}

// The cases of tests/data/page_lists.json, which the page's reading of page
// lists (ui/page-list.js) is tested against too: each list is read as the
// tools read a field, trimmed and then split into tokens.
TEST(PageSelection, ReadsTheSharedCasesAsThePageDoes) {
  // The #include sits inside the call, so the JSON text of the table becomes parse's argument.
  const nlohmann::json table = nlohmann::json::parse(
#include "page_lists.inc"
  );
  for (const auto& c : table.at("cases")) {
    const std::string list = c.at("list");
    const std::string trimmed = trimPageList(list);
    std::vector<std::string> tokens{"stale"};
    Error err = pageSelection(trimmed, &tokens);
    // Blank cases must trim to nothing and give no tokens and no error. Error cases must be
    // non-empty after trimming yet fail. All others are compared page by page on their own count.
    if (c.value("blank", false)) {
      EXPECT_EQ(trimmed, "") << quote(list);
      EXPECT_FALSE(err) << quote(list);
      EXPECT_EQ(tokens, std::vector<std::string>{}) << quote(list);
    } else if (c.value("error", false)) {
      EXPECT_NE(trimmed, "") << quote(list);
      EXPECT_TRUE(err) << quote(list);
    } else {
      ASSERT_FALSE(err) << quote(list);
      std::vector<int> pages{-1};
      ASSERT_FALSE(selectPages(tokens, c.at("count"), &pages)) << quote(list);
      EXPECT_EQ(pages, c.at("pages").get<std::vector<int>>())
          << quote(list) << " on " << c.at("count") << " pages";
    }
  }
}

}  // namespace
}  // namespace vellora
