// Font sources and fallback: the candidate fonts of a family, in the order
// in which the layout tries them for each character; the font cache that
// loads, vets and keeps each candidate once; and the one question the layout
// asks of a loaded font, whether it has a glyph for a character.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/freetype.h"
#include "util/error.h"

namespace vellora {

// One candidate font: a file path as the system listed it, or "builtin:"
// followed by the file name of a font built into the program; and the
// member to use when the file is a collection (0 for a plain font file).
struct fontCandidate {
  std::string path;
  int index = 0;
};

// One candidate font as loaded, shared by every document that uses its
// cache. Made and filled by FontCache::load, read-only afterwards.
struct fontSource {
  std::string name;        // "f%d": how many sources the cache held when this one was made
  std::string path;        // the candidate path exactly as listed
  int index = 0;           // the collection member asked for
  bool loaded = false;     // set with ok
  bool ok = false;         // usable: data and face are set
  std::string_view data;   // the font bytes for the PDF writer: a plain font, a member rebuilt
  FT_Face face = nullptr;  // the parsed font; glyph lookups go through lookupLock
  std::string missing;     // why the source is not usable

  // True when the source is usable and its font maps `c` to a real glyph
  // (not glyph 0, the missing-glyph glyph). Safe from several threads.
  bool has(char32_t c) const;

  std::string storage;            // owns data when it was read from disk or rebuilt
  mutable std::mutex lookupLock;  // one glyph lookup on face at a time

  fontSource() = default;
  fontSource(const fontSource&) = delete;
  fontSource& operator=(const fontSource&) = delete;
  ~fontSource();
};

// The candidate fonts of `family` ("Sans", "Serif" or "Mono"; compared
// exactly), asking the system afresh: the family's own fonts, the shared
// fallback list, then the built-in fonts, "builtin:DejaVuSansMono.ttf" for
// "Mono" and "builtin:DejaVuSerif.ttf" for "Serif", and always last
// "builtin:DejaVuSans.ttf". A family the system does not know gets the
// fallback list and the last built-in font only.
std::vector<fontCandidate> candidateFonts(const std::string& family);

// The fonts loaded so far, each path and member once. Whoever makes a cache
// owns it: the application keeps one for its whole run and hands it to
// every conversion; a test makes its own. It must outlive every document
// that draws with its fonts, up to the end of that document's output.
class FontCache {
 public:
  FontCache() = default;
  FontCache(const FontCache&) = delete;
  FontCache& operator=(const FontCache&) = delete;

  // The source for `candidate`, loading it on the first call for that path
  // and member; later calls give the same source at once, also when the
  // load failed (a failed path is never tried again). Never null, and kept
  // until the cache goes; the caller looks at `ok`. Several threads may
  // call it: loads run one at a time under the cache's lock.
  const fontSource* load(const fontCandidate& candidate);

 private:
  // A source enters before its font is read and nothing is ever removed, so
  // sources are handed out as plain pointers. The name of a new source
  // counts the entries, failed ones included.
  std::mutex lock_;
  std::map<std::pair<std::string, int>, std::unique_ptr<fontSource>> sources_;  // by lock_
};

// True when the table directory at the start of `data` lists a table whose
// 4-byte tag equals `tag`.
bool hasTable(std::string_view data, std::string_view tag);

// Rebuilds member `index` of the TrueType collection in `data` as a
// stand-alone font into `*out`: the member's directory, then its tables in
// directory order, each on a 4-byte boundary. Fails with "bad font
// collection", "font index out of range", "bad font offset", "bad table
// directory" or "bad table".
Error extractTTC(std::string_view data, uint32_t index, std::string* out);

// True when the PDF writer accepts the font in `data`: it registers the
// font, measures and draws a letter with it and finishes a throw-away
// document in memory without an error. Nothing is written anywhere.
bool generatorAccepts(std::string_view data);

}  // namespace vellora
