#include "text/fonts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "embedded.h"
#include "text/test_fonts.h"

namespace vellora {
namespace {

using namespace test;

std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

struct Table {
  std::string tag, bytes;
  uint32_t checksum = 0;
};

// The offset table and directory of a font whose tables start at `at`,
// each right after the one before.
std::string directory(const std::vector<Table>& tables, uint32_t at) {
  std::string d = be32(0x00010000) + be16(tables.size()) + be16(0x10) + be16(0x01) + be16(0x20);
  at += 12 + 16 * tables.size();
  for (const Table& t : tables) {
    d += t.tag + be32(t.checksum) + be32(at) + be32(t.bytes.size());
    at += t.bytes.size();
  }
  return d;
}

// A collection of the given members: header, member directories, tables.
std::string collection(const std::vector<std::vector<Table>>& members) {
  std::string head = "ttcf" + be32(0x00010000) + be32(members.size());
  uint32_t at = 12 + 4 * members.size();
  std::string body;
  for (const auto& m : members) {
    head += be32(at);
    std::string font = directory(m, at);
    for (const Table& t : m) font += t.bytes;
    body += font;
    at += font.size();
  }
  return head + body;
}

TEST(Fonts, HasTable) {
  std::string font = directory({{"glyf", "x"}, {"loca", "y"}}, 0) + "xy";
  struct Row {
    std::string data, tag;
    bool want;
  } rows[] = {
      {font, "glyf", true},
      {font, "loca", true},
      {font, "CFF ", false},
      {font.substr(0, 11), "glyf", false},  // shorter than an offset table
      // The directory claims two tables but the data stops after the first
      // record: the second is not looked at.
      {font.substr(0, 28), "glyf", true},
      {font.substr(0, 28), "loca", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(hasTable(r.data, r.tag), r.want) << r.tag << " in " << r.data.size() << " bytes";
}

TEST(Fonts, ExtractTTCRebuildsOneMember) {
  std::vector<Table> first = {{"aaaa", "xyz", 0x11111111}, {"bbbb", "12345", 0x22222222}};
  std::vector<Table> second = {{"cccc", "second", 0x33333333}};
  std::string ttc = collection({first, second});
  std::string out;
  ASSERT_FALSE(extractTTC(ttc, 0, &out));
  // Directory (12 + 2 × 16 bytes), "xyz", one zero byte, "12345", no fill.
  std::string want = be32(0x00010000) + be16(2) + be16(0x10) + be16(0x01) + be16(0x20) + "aaaa" +
                     be32(0x11111111) + be32(44) + be32(3) + "bbbb" + be32(0x22222222) + be32(48) +
                     be32(5) + "xyz" + std::string(1, '\0') + "12345";
  EXPECT_EQ(out, want);
  ASSERT_FALSE(extractTTC(ttc, 1, &out));
  EXPECT_EQ(out, directory(second, 0) + "second");
}

TEST(Fonts, ExtractTTCErrors) {
  std::string good = collection({{{"aaaa", "xyz"}}});
  std::string noMembers = "ttcf" + be32(0x00010000) + be32(0) + be32(0);
  std::string offsetPast = good;
  offsetPast.replace(12, 4, be32(good.size() - 11));
  std::string tablePast = good;
  tablePast.replace(16 + 12 + 12, 4, be32(4));  // length 4, one byte past the end
  std::string wrapping = good;                  // offset + length wraps in 32 bits
  wrapping.replace(16 + 12 + 8, 8, be32(0xFFFFFFF0) + be32(0x20));
  std::string dirPast = good.substr(0, 16 + 12 + 8);  // the record is cut short
  struct Row {
    const char* name;
    std::string data;
    uint32_t index;
    const char* want;
  } rows[] = {
      {"15 bytes", std::string("ttcf") + std::string(11, '\0'), 0, "bad font collection"},
      {"no members", noMembers, 0, "font index out of range"},
      {"index past the count", good, 1, "font index out of range"},
      {"member beyond the data", offsetPast, 0, "bad font offset"},
      {"table directory beyond the data", dirPast, 0, "bad table directory"},
      {"table beyond the data", tablePast, 0, "bad table"},
      {"offset and length wrapping", wrapping, 0, "bad table"},
  };
  for (const Row& r : rows) {
    std::string out = "untouched";
    Error err = extractTTC(r.data, r.index, &out);
    EXPECT_EQ(err.message(), r.want) << r.name;
    EXPECT_EQ(out, "untouched") << r.name;
  }
}

// The byte range of table `tag` in a plain font.
std::pair<uint32_t, uint32_t> tableRange(const std::string& font, const std::string& tag) {
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(font[at])) << 24 | uint32_t(uint8_t(font[at + 1])) << 16 |
           uint32_t(uint8_t(font[at + 2])) << 8 | uint8_t(font[at + 3]);
  };
  int n = uint8_t(font[4]) << 8 | uint8_t(font[5]);
  for (int i = 0; i < n; i++)
    if (font.compare(12 + 16 * i, 4, tag) == 0) return {u32(20 + 16 * i), u32(24 + 16 * i)};
  return {0, 0};
}

// DejaVu Sans with every character map relabelled as a Mac Roman one, and
// no glyph names (post table version 3) from which FreeType could make up a
// Unicode map: FreeType still opens the font, but there is no Unicode map
// to draw text by.
std::string withoutUnicodeMap() {
  std::string font(*embeddedFile("fonts/DejaVuSans.ttf"));
  auto [cmap, cmapLen] = tableRange(font, "cmap");
  int n = uint8_t(font[cmap + 2]) << 8 | uint8_t(font[cmap + 3]);
  for (int i = 0; i < n; i++) font.replace(cmap + 4 + 8 * i, 4, be16(1) + be16(0));
  auto [post, postLen] = tableRange(font, "post");
  font.replace(post, 4, be32(0x00030000));
  return font;
}

TEST(Fonts, GeneratorAcceptance) {
  EXPECT_TRUE(generatorAccepts(*embeddedFile("fonts/DejaVuSans.ttf")));
  EXPECT_FALSE(generatorAccepts(withoutUnicodeMap()));
  EXPECT_FALSE(generatorAccepts("not a font at all"));
}

TEST(Fonts, LoadNumbersPathsAndKeepsFailures) {
  TempDir tmp;
  FontCache cache;
  const fontSource* a = cache.load({tmp / "absent-a.ttf"});
  const fontSource* b = cache.load({tmp / "absent-b.ttf"});
  ASSERT_NE(a, b);
  // Names count the cache's entries, failed ones included, so a new path
  // takes the next number.
  EXPECT_EQ(a->name, "f0");
  EXPECT_EQ(b->name, "f1");
  EXPECT_FALSE(a->ok);
  EXPECT_FALSE(a->loaded);
  EXPECT_EQ(a->missing, pathError("open", tmp / "absent-a.ttf", ENOENT).message());
  EXPECT_FALSE(a->has('A'));
  // Once failed, never tried again: a file that appears later is not read.
  writeFile(tmp / "absent-a.ttf", std::string(*embeddedFile("fonts/DejaVuSans.ttf")));
  EXPECT_EQ(cache.load({tmp / "absent-a.ttf"}), a);
  EXPECT_FALSE(a->ok);
  // Another cache knows nothing of the first: it numbers from f0 and reads
  // the file that is there now.
  FontCache other;
  const fontSource* again = other.load({tmp / "absent-a.ttf"});
  EXPECT_EQ(again->name, "f0");
  EXPECT_TRUE(again->ok) << again->missing;
}

TEST(Fonts, ConcurrentLoadsGiveOneSourcePerPath) {
  FontCache cache;
  const std::vector<fontCandidate> cands = {
      {"builtin:DejaVuSans.ttf"}, {"builtin:DejaVuSerif.ttf"}, {kWqyFile, 0}, {"/no/such.ttf"}};
  constexpr int kThreads = 4;
  std::vector<std::vector<const fontSource*>> got(kThreads,
                                                  std::vector<const fontSource*>(cands.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each thread asks in its own order, so loads of different paths meet.
      for (size_t i = 0; i < cands.size(); i++) {
        size_t k = (i + t) % cands.size();
        got[t][k] = cache.load(cands[k]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> names;
  for (size_t i = 0; i < cands.size(); i++) {
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(got[t][i], got[0][i]) << cands[i].path;
    names.insert(got[0][i]->name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"f0", "f1", "f2", "f3"}));
  EXPECT_TRUE(got[0][0]->ok && got[0][1]->ok && got[0][2]->ok);
  EXPECT_FALSE(got[0][3]->ok);
}

TEST(Fonts, LoadReasons) {
  TempDir tmp;
  std::string dejavu(*embeddedFile("fonts/DejaVuSans.ttf"));
  writeFile(tmp / "short.ttc", std::string("ttcf") + std::string(11, '\0'));
  writeFile(tmp / "empty.ttc", "ttcf" + be32(0x00010000) + be32(0) + be32(0));
  writeFile(tmp / "bitmap.ttf", directory({{"cmap", "...."}, {"EBDT", "...."}}, 0) + "........");
  writeFile(tmp / "garbage.ttf", directory({{"glyf", "...."}, {"loca", "...."}}, 0) + "........");
  writeFile(tmp / "no-unicode.ttf", withoutUnicodeMap());
  writeFile(tmp / "plain.ttf", dejavu);
  struct Row {
    fontCandidate cand;
    const char* want;
  } rows[] = {
      {{tmp / "short.ttc"}, "bad font collection"},
      {{tmp / "empty.ttc"}, "font index out of range"},
      {{tmp / "plain.ttf", 1}, "font index out of range"},  // a plain font has member 0 only
      {{tmp / "bitmap.ttf"}, "not a TrueType-outline or CFF-outline font"},
      {{tmp / "garbage.ttf"}, "invalid stream operation"},  // FreeType's own text
      {{tmp / "no-unicode.ttf"}, "font not supported by the PDF writer"},
      {{"builtin:NoSuchFont.ttf"}, "open builtin:NoSuchFont.ttf: no such file or directory"},
  };
  FontCache cache;
  for (const Row& r : rows) {
    const fontSource* f = cache.load(r.cand);
    EXPECT_FALSE(f->ok) << r.cand.path;
    EXPECT_EQ(f->missing, r.want) << r.cand.path << " member " << r.cand.index;
    EXPECT_FALSE(f->has('a')) << r.cand.path;
  }
}

TEST(Fonts, BuiltinFontsAndGlyphTest) {
  FontCache cache;
  const fontSource* sans = cache.load({"builtin:DejaVuSans.ttf"});
  ASSERT_TRUE(sans->ok) << sans->missing;
  EXPECT_TRUE(sans->loaded);
  EXPECT_EQ(sans->data.size(), 759720u);  // DejaVu Sans 2.37, as carried
  EXPECT_EQ(cache.load({"builtin:DejaVuSans.ttf"}), sans);
  EXPECT_TRUE(sans->has('A'));
  EXPECT_TRUE(sans->has(0x05D0));   // Hebrew alef
  EXPECT_TRUE(sans->has(0xFE8F));   // Arabic presentation form
  EXPECT_FALSE(sans->has(0x4E2D));  // no CJK: glyph 0
  EXPECT_FALSE(sans->has(0x0378));  // unassigned
  for (const char* name : {"builtin:DejaVuSansMono.ttf", "builtin:DejaVuSerif.ttf"})
    EXPECT_TRUE(cache.load({name})->ok) << name;
}

TEST(Fonts, CollectionMembersAreSourcesOfTheirOwn) {
  FontCache cache;
  const fontSource* m0 = cache.load({kWqyFile, 0});
  const fontSource* m1 = cache.load({kWqyFile, 1});
  ASSERT_TRUE(m0->ok) << m0->missing;
  ASSERT_TRUE(m1->ok) << m1->missing;
  ASSERT_NE(m0, m1);
  EXPECT_STREQ(m0->face->family_name, "WenQuanYi Micro Hei");
  EXPECT_STREQ(m1->face->family_name, "WenQuanYi Micro Hei Mono");
  // The data is the member rebuilt as a plain TrueType font.
  EXPECT_EQ(m0->data.substr(0, 4), std::string("\0\1\0\0", 4));
  EXPECT_TRUE(hasTable(m0->data, "glyf"));
  EXPECT_TRUE(m0->has(0x4E2D));
}

TEST(Fonts, CffOutlineFontsAreAccepted) {
  FontCache cache;
  const fontSource* noto = cache.load({kNotoCjkFile, 0});
  ASSERT_TRUE(noto->ok) << noto->missing;
  EXPECT_TRUE(hasTable(noto->data, "CFF "));
  EXPECT_FALSE(hasTable(noto->data, "glyf"));
  EXPECT_TRUE(noto->has(0x4E2D));
  EXPECT_TRUE(noto->has(0x3042));  // hiragana a
}

std::vector<std::string> paths(const std::vector<fontCandidate>& c) {
  std::vector<std::string> out;
  for (const fontCandidate& f : c) out.push_back(f.path + ":" + std::to_string(f.index));
  return out;
}

#ifdef _WIN32
// Windows names its fonts by file in the font folder of WINDIR: the family
// fonts, then the shared fallback list, then the built-in fonts.
TEST(Fonts, CandidatesFromTheWindowsFontFolder) {
  const std::vector<std::string> shared = {
      "arial.ttf",  "segoeui.ttf",  "tahoma.ttf",  "msyh.ttc",    "simsun.ttc",
      "YuGothM.ttc", "meiryo.ttc",  "msgothic.ttc", "malgun.ttf", "Nirmala.ttf",
      "LeelawUI.ttf", "seguisym.ttf", "seguiemj.ttf"};
  auto expect = [&](const std::string& folder, std::vector<std::string> family,
                    std::vector<std::string> builtin) {
    std::vector<std::string> want;
    for (const auto& f : family) want.push_back(folder + "\\" + f + ":0");
    for (const auto& f : shared) want.push_back(folder + "\\" + f + ":0");
    for (const auto& f : builtin) want.push_back("builtin:" + f + ":0");
    return want;
  };
  struct Windir {
    std::string value, folder;
  } windirs[] = {{"", "C:\\Windows\\Fonts"}, {"D:\\Win", "D:\\Win\\Fonts"},
                 {"D:\\Win\\", "D:\\Win\\Fonts"}};
  const std::string old = environmentValue("WINDIR");
  for (const auto& w : windirs) {
    std::wstring wide(w.value.begin(), w.value.end());
    _wputenv_s(L"WINDIR", wide.c_str());
    EXPECT_EQ(paths(candidateFonts("Sans")),
              expect(w.folder, {"segoeui.ttf", "arial.ttf"}, {"DejaVuSans.ttf"}))
        << w.value;
    EXPECT_EQ(paths(candidateFonts("Serif")),
              expect(w.folder, {"times.ttf"}, {"DejaVuSerif.ttf", "DejaVuSans.ttf"}))
        << w.value;
    EXPECT_EQ(paths(candidateFonts("Mono")),
              expect(w.folder, {"consola.ttf", "cour.ttf"},
                     {"DejaVuSansMono.ttf", "DejaVuSans.ttf"}))
        << w.value;
    EXPECT_EQ(paths(candidateFonts("mono")), expect(w.folder, {}, {"DejaVuSans.ttf"}))
        << "family names are exact";
  }
  std::wstring wide(old.begin(), old.end());
  _wputenv_s(L"WINDIR", wide.c_str());
}

// A font folder with a CJK collection under its Windows name: the fallback
// finds it there, and a missing family font is skipped with its reason.
TEST(Fonts, WindowsFallbackReachesTheFontFolder) {
  TestFonts cjk({kWqyDir});
  FontCache cache;
  std::vector<fontCandidate> sans = candidateFonts("Sans");
  ASSERT_EQ(sans.size(), 16u);
  const fontSource* segoe = cache.load(sans[0]);
  EXPECT_FALSE(segoe->ok);
  EXPECT_FALSE(segoe->missing.empty());
  const fontSource* yahei = cache.load(sans[5]);
  EXPECT_NE(yahei->path.find("msyh.ttc"), std::string::npos) << yahei->path;
  ASSERT_TRUE(yahei->ok) << yahei->missing;
  EXPECT_TRUE(yahei->has(U'\u4E2D'));
}
#else
TEST(Fonts, CandidatesWithoutSystemFonts) {
  TestFonts none({});
  using V = std::vector<std::string>;
  EXPECT_EQ(paths(candidateFonts("Sans")), V{"builtin:DejaVuSans.ttf:0"});
  EXPECT_EQ(paths(candidateFonts("Serif")),
            (V{"builtin:DejaVuSerif.ttf:0", "builtin:DejaVuSans.ttf:0"}));
  EXPECT_EQ(paths(candidateFonts("Mono")),
            (V{"builtin:DejaVuSansMono.ttf:0", "builtin:DejaVuSans.ttf:0"}));
  EXPECT_EQ(paths(candidateFonts("mono")), V{"builtin:DejaVuSans.ttf:0"});  // exact names only
}

TEST(Fonts, CandidatesFollowFontconfig) {
  TestFonts fonts({kWqyDir, kNotoCjkDir});
  // fontconfig's own command-line tool, with the same configuration, is the
  // reference for the family fonts.
  auto fcMatch = [&](const std::string& generic) {
    return runCommand(
               {"fc-match", "-f", "%{file}:%{index}", generic + ":weight=regular:slant=roman"},
               {{"FONTCONFIG_FILE", fonts.conf()}})
        .out;
  };
  std::vector<std::string> sans = paths(candidateFonts("Sans"));
  std::vector<std::string> serif = paths(candidateFonts("Serif"));
  std::vector<std::string> mono = paths(candidateFonts("Mono"));
  std::vector<std::string> other = paths(candidateFonts("Fancy"));
  ASSERT_GE(sans.size(), 3u);
  EXPECT_EQ(sans[0], fcMatch("sans-serif"));
  EXPECT_EQ(serif[0], fcMatch("serif"));
  EXPECT_EQ(mono[0], fcMatch("monospace"));
  EXPECT_EQ(sans.back(), "builtin:DejaVuSans.ttf:0");
  EXPECT_EQ(serif[serif.size() - 2], "builtin:DejaVuSerif.ttf:0");
  EXPECT_EQ(mono[mono.size() - 2], "builtin:DejaVuSansMono.ttf:0");
  EXPECT_EQ(mono.back(), "builtin:DejaVuSans.ttf:0");
  // The shared list is the same for every family and follows the family font.
  std::vector<std::string> shared(other.begin(), other.end() - 1);
  EXPECT_EQ(std::vector<std::string>(sans.begin() + 1, sans.end() - 1), shared);
  EXPECT_EQ(std::vector<std::string>(mono.begin() + 1, mono.end() - 2), shared);
  // Trimmed to fonts that add coverage, upright regular faces only, each once.
  ASSERT_FALSE(shared.empty());
  std::set<std::string> seen;
  for (const std::string& p : shared) {
    EXPECT_EQ(p.find("Bold"), std::string::npos) << p;
    EXPECT_TRUE(seen.insert(p).second) << p << " twice";
  }
  // Both folders cover CJK; a trimmed list does not keep all ten members of
  // the Noto collection.
  EXPECT_LT(shared.size(), 8u);
}
#endif

}  // namespace
}  // namespace vellora
