// The system's fonts, as the text-to-PDF engine needs them: the fonts the
// user prefers for each of the three families, and the ordered fallback
// list. Each system lists them its own way (a font service, a font folder);
// this header is the same everywhere.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vellora {

// One font file named by the system: its path, and the member to use when
// the file is a collection of fonts (0 for a plain font file).
struct systemFont {
  std::string path;
  int index = 0;
};

// The system's font choices. `families` maps "Sans", "Serif" and "Mono" to
// the fonts the user prefers for that kind of text, best first; `fallback`
// lists, best first, the fonts to try for characters those lack.
struct systemFontList {
  std::map<std::string, std::vector<systemFont>> families;
  std::vector<systemFont> fallback;
};

// Asks the system afresh for its font choices. Never fails: a system that
// has no fonts gives empty lists. Safe to call from several threads.
systemFontList systemFontFiles();

}  // namespace vellora
