// The page-list reader: trimming, the syntax check and the selection, with
// the label and the quoted echo that come from them. Besides not crashing,
// the selection must equal the tokens applied one at a time, every page in
// range and in order, and the echoes must stay short.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "pdf/page_list.h"
#include "util/error.h"

using namespace vellora;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The token without its "!" or "n", and whether it had one.
std::string plainForm(const std::string& t, bool* negated) {
  *negated = t != "even" && t != "odd" && (t[0] == '!' || t[0] == 'n');
  return *negated ? t.substr(1) : t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string trimmed = trimPageList(text);
  check(text.find(trimmed) != std::string::npos);
  check(trimPageList(trimmed) == trimmed);
  check(quoteShort(text).size() <= 2 + 100 * 4 + 3 + 2);

  std::vector<std::string> tokens;
  if (pageSelection(trimmed, &tokens)) return 0;
  std::vector<std::string> again;
  check(!pageSelection(text, &again) && again == tokens);
  check(pageListLabel(tokens).size() <= kPageLabelMax);

  for (int count : {0, 1, 2, 3, 10, 97}) {
    std::vector<int> pages;
    check(!selectPages(tokens, count, &pages));
    for (size_t i = 0; i < pages.size(); ++i) {
      check(pages[i] >= 1 && pages[i] <= count);
      check(i == 0 || pages[i - 1] < pages[i]);
    }
    if (tokens.size() > 200) continue;
    // The same tokens applied one at a time, each on its own.
    std::set<int> on;
    for (const auto& t : tokens) {
      bool negated;
      std::vector<int> one;
      check(!selectPages({plainForm(t, &negated)}, count, &one));
      for (int p : one) negated ? (void)on.erase(p) : (void)on.insert(p);
    }
    check(std::vector<int>(on.begin(), on.end()) == pages);
  }
  return 0;
}
