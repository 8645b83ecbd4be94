// The system's fonts on Linux come from fontconfig, so they follow the
// user's own configuration: the family fonts are fontconfig's choice for the
// generic names sans-serif, serif and monospace, and the fallback list is
// fontconfig's ordered list for sans-serif, trimmed to the fonts that add
// coverage.
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "platform/system_fonts.h"

namespace vellora {

namespace {

// The regular upright face of a generic family, as fontconfig would match
// it for an application: the user's substitutions and the defaults applied.
FcPattern* genericPattern(FcConfig* cfg, const char* generic) {
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(generic));
  if (!pat) return nullptr;
  FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(cfg, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  return pat;
}

// The file and member of a font fontconfig listed, when it is a plain
// upright outline face of regular weight. Bold and italic faces stay in a
// trimmed list because they add a glyph or two; text in them would look out
// of place. Variable fonts and their named instances are left out: their
// member numbers name instances, not members of a collection.
bool plainFace(FcPattern* font, systemFont* out) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) return false;
  FcBool outline = FcTrue;
  if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) == FcResultMatch && !outline) return false;
  FcBool variable = FcFalse;
  if (FcPatternGetBool(font, FC_VARIABLE, 0, &variable) == FcResultMatch && variable) return false;
  int slant = FC_SLANT_ROMAN;
  if (FcPatternGetInteger(font, FC_SLANT, 0, &slant) == FcResultMatch && slant != FC_SLANT_ROMAN)
    return false;
  double weight = FC_WEIGHT_REGULAR;
  if (FcPatternGetDouble(font, FC_WEIGHT, 0, &weight) != FcResultMatch) {
    int w = FC_WEIGHT_REGULAR;
    if (FcPatternGetInteger(font, FC_WEIGHT, 0, &w) == FcResultMatch) weight = w;
  }
  if (weight < FC_WEIGHT_BOOK || weight > FC_WEIGHT_MEDIUM) return false;
  int index = 0;
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  if (index < 0 || (index >> 16) != 0) return false;
  out->path = reinterpret_cast<const char*>(file);
  out->index = index;
  return true;
}

systemFontList query(FcConfig* cfg) {
  systemFontList list;
  static const std::pair<const char*, const char*> kGeneric[] = {
      {"Sans", "sans-serif"}, {"Serif", "serif"}, {"Mono", "monospace"}};
  for (const auto& [family, generic] : kGeneric) {
    std::vector<systemFont>& fonts = list.families[family];
    FcPattern* pat = genericPattern(cfg, generic);
    if (!pat) continue;
    FcResult result;
    FcPattern* match = FcFontMatch(cfg, pat, &result);
    systemFont f;
    if (match && plainFace(match, &f)) fonts.push_back(f);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pat);
  }

  FcPattern* pat = genericPattern(cfg, "sans-serif");
  if (!pat) return list;
  FcResult result;
  FcFontSet* sorted = FcFontSort(cfg, pat, FcTrue, nullptr, &result);
  if (sorted) {
    std::set<std::pair<std::string, int>> seen;
    for (int i = 0; i < sorted->nfont; i++) {
      systemFont f;
      if (!plainFace(sorted->fonts[i], &f)) continue;
      if (!seen.insert({f.path, f.index}).second) continue;
      list.fallback.push_back(std::move(f));
    }
    FcFontSetDestroy(sorted);
  }
  FcPatternDestroy(pat);
  return list;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// fontconfig reads its configuration once per FcConfig. A configuration is
// kept for as long as the variables that choose it stay the same and
// fontconfig finds it up to date (no font folder or configuration file has
// changed), so that each document does not pay for a reload.
std::mutex cacheLock;
FcConfig* cachedConfig = nullptr;  // guarded by cacheLock
std::string cachedKey;             // guarded by cacheLock
systemFontList cachedList;         // guarded by cacheLock

}  // namespace

systemFontList systemFontFiles() {
  std::string key =
      env("FONTCONFIG_FILE") + '\n' + env("FONTCONFIG_PATH") + '\n' + env("FONTCONFIG_SYSROOT");
  std::lock_guard<std::mutex> hold(cacheLock);
  if (cachedConfig && key == cachedKey && FcConfigUptoDate(cachedConfig)) return cachedList;
  FcConfig* cfg = FcInitLoadConfigAndFonts();
  if (!cfg) return {};
  if (cachedConfig) FcConfigDestroy(cachedConfig);
  cachedConfig = cfg;
  cachedKey = std::move(key);
  cachedList = query(cfg);
  return cachedList;
}

}  // namespace vellora
