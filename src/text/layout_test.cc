#include "text/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "text/bidi.h"
#include "text/test_fonts.h"
#include "text/utf8.h"

namespace vellora {
namespace {

using namespace test;

// Line height at 11 points, and the first baseline.
constexpr double kLh11 = 0.3528 * 11 * 1.45;
constexpr double kBaseline11 = 20 + 0.72 * kLh11;  // 24.0516 mm

std::string lines(int n, const std::string& each, bool feedAfterLast) {
  std::string s;
  for (int i = 0; i < n; i++) {
    s += each;
    if (i + 1 < n || feedAfterLast) s += '\n';
  }
  return s;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Renders `text` into a fresh file; fails the test on an error.
struct Rendered {
  TempDir dir;
  std::string path = dir / "out.pdf";
  int missing = -1;
};

std::unique_ptr<Rendered> render(const std::string& text, double size = 11,
                                 const std::string& family = "Sans",
                                 const std::string& title = "notes") {
  auto r = std::make_unique<Rendered>();
  FontCache cache;
  ConvContext ctx = ConvContext::unbounded();
  Error err =
      renderTextPDF(ctx, cache, title, textSource(text), family, r->path, size, &r->missing);
  EXPECT_FALSE(err) << err.message();
  return r;
}

// The text pdftotext reads in reading order, lines trimmed, without the
// bidi control marks it puts around runs of each direction.
std::vector<std::string> readLines(const std::string& pdf) {
  std::string out = runCommand({"pdftotext", "-enc", "UTF-8", pdf, "-"}).out;
  std::u32string kept;
  for (char32_t c : decodeUtf8(out))
    if (!(c >= 0x202A && c <= 0x202E) && c != '\f') kept.push_back(c);
  std::vector<std::string> result;
  std::istringstream in(encodeUtf8(kept));
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) result.push_back(line);
  }
  return result;
}

// The /Descent of every font descriptor in the PDF, as qpdf reads it, in
// units of the font size.
std::vector<double> descents(const std::string& pdf) {
  auto doc = nlohmann::json::parse(runCommand({"qpdf", "--json=2", "--json-key=qpdf", pdf}).out);
  std::vector<double> out;
  for (auto& [key, obj] : doc["qpdf"][1].items()) {
    if (!obj.contains("value") || !obj["value"].is_object()) continue;
    const auto& v = obj["value"];
    if (v.value("/Type", "") == "/FontDescriptor")
      out.push_back(v["/Descent"].get<double>() / 1000);
  }
  return out;
}

TEST(Layout, Tokens) {
  struct Row {
    std::u32string para;
    std::vector<std::u32string> want;
  } rows[] = {
      {U"ab  cd", {U"ab", U"  ", U"cd"}},
      {U"日本語", {U"日", U"本", U"語"}},
      {U"a日b", {U"a", U"日", U"b"}},
      {U"a\u00A0b c", {U"a\u00A0b", U" ", U"c"}},  // no-break space stays in its word
      {U"x\u3000y", {U"x", U"\u3000", U"y"}},      // ideographic space is a CJK token
      {U"    indented, text.", {U"    ", U"indented,", U" ", U"text."}},
      {U"tab\there", {U"tab\there"}},
      {U"한국어 ｱｲ", {U"한", U"국", U"어", U" ", U"ｱ", U"ｲ"}},
      {U"「引用」", {U"「", U"引", U"用", U"」"}},
      {U"שלום עולם", {U"שלום", U" ", U"עולם"}},
      {U"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(tokens(r.para), r.want) << encodeUtf8(r.para);
}

TEST(Layout, IsCJK) {
  for (char32_t c : {U'中', U'あ', U'ア', U'한', U'\u3000', U'\u3001', U'\u303F', U'\uFF01',
                     U'\uFFEF', U'\u3400'})
    EXPECT_TRUE(isCJK(c)) << encodeUtf8(std::u32string(1, c));
  for (char32_t c : {U'a', U'\u05D0', U'\u0628', U'\u2FFF', U'\u3040', U' ', U'\uFFF0'})
    EXPECT_FALSE(isCJK(c)) << encodeUtf8(std::u32string(1, c));
}

TEST(Layout, PageCounts) {
  TestFonts builtinOnly({});
  struct Row {
    const char* name;
    std::string text;
    double size;
    int pages;
  } rows[] = {
      {"empty text", "", 11, 1},
      {"44 lines", lines(44, "line", false), 11, 1},
      {"45 lines: the next would not fit", lines(45, "line", false), 11, 2},
      {"44 lines each ended by a line feed", lines(44, "line", true), 11, 2},
      {"blank and space-only lines advance", lines(20, "line", true) + lines(25, "   ", false), 11,
       2},
      {"43 lines and a space-only one", lines(43, "line", true) + "   ", 11, 1},
      {"82 lines at 6 points", lines(82, "line", false), 6, 1},
      {"83 lines at 6 points", lines(83, "line", false), 6, 2},
      {"12 lines at 36 points", lines(12, "line", false), 36, 1},
      {"13 lines at 36 points", lines(13, "line", false), 36, 2},
      {"90 lines at 11 points", lines(90, "line", false), 11, 3},
  };
  for (const Row& r : rows) {
    auto out = render(r.text, r.size);
    EXPECT_EQ(pdfPages(out->path), r.pages) << r.name;
    EXPECT_EQ(out->missing, 0) << r.name;
  }
}

TEST(Layout, DocumentInformation) {
  TestFonts builtinOnly({});
  auto out = render("x", 11, "Sans", "Résumé 2024");
  EXPECT_EQ(pdfInfoField(out->path, "Title"), "Résumé 2024");
  EXPECT_EQ(pdfInfoField(out->path, "Creator"), "Vellora 1.0.1");
  EXPECT_EQ(pdfInfoField(out->path, "Page size"), "595.276 x 841.89 pts (A4)");
  EXPECT_EQ(runCommand({"qpdf", "--check", out->path}).exitCode, 0);
}

TEST(Layout, LineGeometry) {
  TestFonts builtinOnly({});
  std::string hebrew = repeat("שלום עולם ", 30);
  std::string text = "first line\nsecond\n    indented\n" + repeat("word ", 60) + "\n" + hebrew;
  auto out = render(text);
  std::vector<BoxWord> words = pdfWords(out->path);
  ASSERT_GT(words.size(), 10u);
  std::vector<double> d = descents(out->path);
  ASSERT_FALSE(d.empty());
  for (double x : d) ASSERT_EQ(x, d[0]);  // one font: DejaVu Sans
  // A word's box ends the font's descent below its baseline.
  auto baseline = [&](const BoxWord& w) { return w.yMax + d[0] * 11 * 25.4 / 72; };

  EXPECT_EQ(words[0].text, "first");
  EXPECT_NEAR(words[0].xMin, 20, 0.01);
  EXPECT_NEAR(baseline(words[0]), kBaseline11, 0.02);
  EXPECT_EQ(words[2].text, "second");
  EXPECT_NEAR(words[2].xMin, 20, 0.01);
  EXPECT_NEAR(baseline(words[2]), kBaseline11 + kLh11, 0.02);

  // Four leading spaces are kept: about four space widths of DejaVu Sans.
  EXPECT_EQ(words[3].text, "indented");
  EXPECT_NEAR(words[3].xMin, 20 + 4 * 0.3179 * 11 * 25.4 / 72, 0.05);

  // The broken paragraph: every line starts at the margin with a word and
  // no line runs past the right edge.
  std::map<int, std::pair<double, double>> rowsOfWord;  // line index -> (xMin, xMax)
  for (const BoxWord& w : words) {
    if (w.text != "word") continue;
    int line = static_cast<int>(std::lround((baseline(w) - kBaseline11) / kLh11));
    auto it = rowsOfWord.find(line);
    if (it == rowsOfWord.end()) {
      rowsOfWord[line] = {w.xMin, w.xMax};
    } else {
      it->second.first = std::min(it->second.first, w.xMin);
      it->second.second = std::max(it->second.second, w.xMax);
    }
  }
  ASSERT_GE(rowsOfWord.size(), 2u);
  EXPECT_EQ(rowsOfWord.begin()->first, 3);  // right after "indented"
  for (auto& [line, span] : rowsOfWord) {
    EXPECT_NEAR(span.first, 20, 0.01) << "line " << line;
    EXPECT_LE(span.second, 190.01) << "line " << line;
  }

  // Right-to-left lines end on the right margin, the short last one too.
  // cairo writes glyph widths in whole thousandths of an em, cut short, so
  // a reader places each glyph up to 1/1000 em before where it was drawn:
  // up to 0.25 mm over the 60-odd glyphs of a full line at 11 points.
  std::map<int, double> rtlEnds;
  for (const BoxWord& w : words) {
    if (!isRTL(decodeUtf8(w.text)[0])) continue;
    int line = static_cast<int>(std::lround((baseline(w) - kBaseline11) / kLh11));
    rtlEnds[line] = std::max(rtlEnds[line], w.xMax);
  }
  ASSERT_GE(rtlEnds.size(), 2u);
  for (auto& [line, end] : rtlEnds) {
    EXPECT_LE(end, 190.01) << "line " << line;
    EXPECT_GE(end, 190 - 0.25) << "line " << line;
  }
}

TEST(Layout, BreakingInsideWords) {
  TestFonts builtinOnly({});
  // A word wider than the text width starts a new line and fills each line
  // as far as it goes; a CJK paragraph breaks between any two characters.
  // 200 letters end before anything else measures them; 5000 are found to
  // be too wide while they are read, and placed as they come.
  for (int n : {200, 5000}) {
    std::string wide = repeat("x", n);
    auto out = render("short " + wide + " after");
    std::vector<std::string> got = readLines(out->path);
    ASSERT_GE(got.size(), 3u) << n;
    EXPECT_EQ(got[0], "short") << n;
    std::string joined;
    for (size_t i = 1; i < got.size(); i++) joined += got[i];
    EXPECT_EQ(joined, wide + " after") << n;
    // Every full line of x's reaches within one letter of the right edge.
    std::vector<BoxWord> words = pdfWords(out->path);
    for (size_t i = 1; i + 1 < words.size(); i++) {
      EXPECT_NEAR(words[i].xMin, 20, 0.01) << n << " " << i;
      EXPECT_LE(words[i].xMax, 190.01) << n << " " << i;
      if (i + 2 < words.size()) {
        EXPECT_GT(words[i].xMax, 190 - 2.5) << n << " " << i;
      }
    }
  }

  TestFonts cjk({kWqyDir});
  std::string han = repeat("中文", 60);
  auto cjkOut = render(han);
  std::vector<std::string> cjkLines = readLines(cjkOut->path);
  ASSERT_GE(cjkLines.size(), 2u);
  std::string all;
  for (const std::string& l : cjkLines) all += l;
  EXPECT_EQ(all, han);
  EXPECT_EQ(cjkOut->missing, 0);
}

TEST(Layout, TextReadsBack) {
  TestFonts fonts({kWqyDir});
  std::string arabic = "مرحبا بالعالم";
  std::string text =
      "Hello, world: Ελληνικά, кириллица\n"
      "שלום עולם\n" +
      arabic + "\n中文的测试\n日本語のテキスト\n한국어";
  auto out = render(text);
  EXPECT_EQ(out->missing, 0);
  std::vector<std::string> want = {"Hello, world: Ελληνικά, кириллица",
                                   "שלום עולם",
                                   shapeArabic(arabic),
                                   "中文的测试",
                                   "日本語のテキスト",
                                   "한국어"};
  EXPECT_EQ(readLines(out->path), want);
}

TEST(Layout, FontsEmbeddedOnceAsSubsets) {
  TestFonts fonts({kWqyDir});
  // Three pages using the same two fonts.
  auto out = render(lines(120, "Latin text and 中文 and שלום", false));
  ASSERT_EQ(pdfPages(out->path), 3);
  std::vector<FontRow> rows = pdfFonts(out->path);
  ASSERT_FALSE(rows.empty());
  // cairo keeps a font's WinAnsi characters in a simple subset and the rest
  // in a CID subset: at most one of each per font, whatever the pages.
  std::map<std::string, int> perFontAndKind;
  for (const FontRow& r : rows) {
    EXPECT_TRUE(r.embedded) << r.name;
    EXPECT_TRUE(r.subset) << r.name;
    ASSERT_GT(r.name.size(), 7u);
    EXPECT_EQ(r.name[6], '+') << r.name;
    perFontAndKind[r.name.substr(7) + " " + r.type]++;
  }
  for (auto& [key, n] : perFontAndKind) EXPECT_EQ(n, 1) << key;
  std::set<std::string> families;
  for (auto& [key, n] : perFontAndKind) families.insert(key.substr(0, key.find(' ')));
  EXPECT_EQ(families, (std::set<std::string>{"DejaVuSans", "WenQuanYiMicroHei"}));
}

TEST(Layout, CffOutlineCJKFontEmbedded) {
  TestFonts fonts({kNotoCjkDir});
  auto out = render("中文テキスト");
  EXPECT_EQ(out->missing, 0);
  EXPECT_EQ(readLines(out->path), std::vector<std::string>{"中文テキスト"});
  bool cff = false;
  for (const FontRow& r : pdfFonts(out->path)) {
    EXPECT_TRUE(r.embedded && r.subset) << r.name;
    if (r.name.find("NotoSansCJK") != std::string::npos && r.type == "CID Type 0C") cff = true;
  }
  EXPECT_TRUE(cff) << runCommand({"pdffonts", out->path}).out;
}

TEST(Layout, MissingCharacters) {
  TestFonts builtinOnly({});
  struct Row {
    const char* name;
    std::string text;
    int missing;
    std::string reads;
  } rows[] = {
      {"emoji, twice", "a\U0001F600b\U0001F600", 2, "a?b?"},
      // DejaVu Sans has Old Italic, but nothing above U+FFFF is looked up.
      {"above U+FFFF though a font has it", "x\U00010300", 1, "x?"},
      {"a character no font has", "\u2FE0 and \u2FE0", 2, "? and ?"},
      {"on several lines", "\u2FE0\n\n\u2FE0", 2, "?\n?"},
      {"plain text", "nothing missing", 0, "nothing missing"},
  };
  for (const Row& r : rows) {
    auto out = render(r.text);
    EXPECT_EQ(out->missing, r.missing) << r.name;
    std::string joined;
    for (const std::string& l : readLines(out->path)) joined += (joined.empty() ? "" : "\n") + l;
    EXPECT_EQ(joined, r.reads) << r.name;
  }
}

TEST(Layout, PiecesPerFont) {
  TestFonts fonts({kWqyDir});
  FontCache cache;
  std::unique_ptr<textDoc> doc = newTextDoc(cache, "t", "Sans", 11);
  const fontSource* latin = doc->fontFor('a');
  const fontSource* hebrew = doc->fontFor(0x05D0);
  ASSERT_TRUE(latin && hebrew);
  EXPECT_NE(latin, hebrew);  // WenQuanYi has no Hebrew; DejaVu Sans does
  EXPECT_EQ(hebrew, cache.load({"builtin:DejaVuSans.ttf"}));
  std::vector<piece> got = doc->split(U"abc שלום עולם def");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].f, latin);
  EXPECT_EQ(got[0].s, "abc ");
  EXPECT_EQ(got[1].f, hebrew);
  EXPECT_EQ(got[1].s, "שלום עולם ");  // spaces stay in the Hebrew run
  EXPECT_EQ(got[2].f, latin);
  EXPECT_EQ(got[2].s, "def");
  // Measuring counts nothing; only drawn lines do.
  doc->split(U"\U0001F600");
  EXPECT_EQ(doc->missing, 0);
  EXPECT_EQ(doc->fontFor(0x2FE0), nullptr);
  EXPECT_GT(doc->width(U"abc"), 0);
}

// The words of a PDF with their pages and places, for comparing layouts.
std::vector<std::string> placedWords(const std::string& pdf) {
  std::vector<std::string> out;
  for (const BoxWord& w : pdfWords(pdf))
    out.push_back(format("%d %.2f %.2f %s", w.page, w.xMin, w.yMin, w.text.c_str()));
  return out;
}

// A source that pushes `text` in runs of `n` bytes, counting its readings.
Source inRuns(const std::string& text, size_t n, int* readings) {
  return [&text, n, readings](const Sink& sink) {
    ++*readings;
    for (size_t at = 0; at < text.size(); at += n)
      if (Error e = sink(text.data() + at, std::min(n, text.size() - at))) return e;
    return Error();
  };
}

TEST(Layout, RunsOfAnyLengthLayOutAsTheWhole) {
  TestFonts fonts({kWqyDir});
  // Runs cut through characters, Arabic joining (with harakat, tatweel and
  // lam-alef; a paragraph long enough to be shaped in pieces), trailing
  // spaces, blank and space-only lines, CJK breaks, a word wider than a
  // line and a long run of spaces.
  const std::string text =
      "Hello, world: Ελληνικά, кириллица   \n"
      "\n    \n"
      "    שלום עולם (1,234.5) ספר\n"
      "مُحَمَّد لا لأ كتابٌ ـــ بالعالم مرحبا\n" +
      repeat("中文的测试日本語", 20) + "\n" + repeat("long", 60) + " tail" + repeat(" ", 300) +
      "end   \n" + repeat("words and more words ", 30) + "   \n" +
      repeat("مُحَمَّد لا لأ كتابٌ ـــب بالعالم ", 150) + "\nlast";
  FontCache cache;
  ConvContext ctx = ConvContext::unbounded();
  TempDir tmp;
  auto renderIn = [&](size_t n, const std::string& path, int* missing) {
    int readings = 0;
    Error err =
        renderTextPDF(ctx, cache, "t", inRuns(text, n, &readings), "Sans", path, 11, missing);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(readings, 1);
  };
  int wholeMissing = -1;
  renderIn(text.size(), tmp / "whole.pdf", &wholeMissing);
  const std::vector<std::string> want = placedWords(tmp / "whole.pdf");
  ASSERT_GT(want.size(), 100u);
  for (size_t n : {1, 2, 3, 5, 64, 4096}) {
    int missing = -1;
    renderIn(n, tmp / "runs.pdf", &missing);
    EXPECT_EQ(placedWords(tmp / "runs.pdf"), want) << "runs of " << n;
    EXPECT_EQ(missing, wholeMissing) << "runs of " << n;
  }
}

TEST(Layout, AParagraphsDirectionFromAFarFirstLetter) {
  TestFonts builtinOnly({});
  // Digits carry no direction: the paragraph's first letter, 70,000 bytes
  // in, decides it, and the text is read again to find it.
  const std::string digits = repeat("7", 70000);
  struct Row {
    const char* name;
    std::string text;
    bool rtl;
    int readings;
  } rows[] = {
      {"a Hebrew letter far in", digits + " שלום", true, 2},
      {"a Latin letter far in", digits + " abc", false, 2},
      {"a Hebrew letter near the start", "ש " + digits, true, 1},
  };
  FontCache cache;
  ConvContext ctx = ConvContext::unbounded();
  for (const Row& r : rows) {
    TempDir tmp;
    int readings = 0, missing = -1;
    Error err = renderTextPDF(ctx, cache, "t", inRuns(r.text, 4096, &readings), "Sans",
                              tmp / "out.pdf", 11, &missing);
    ASSERT_FALSE(err) << r.name << ": " << err.message();
    EXPECT_EQ(readings, r.readings) << r.name;
    // The lines of digits: on the right margin, or on the left one.
    int lines = 0;
    for (const BoxWord& w : pdfWords(tmp / "out.pdf")) {
      if (w.text.find_first_not_of('7') != std::string::npos) continue;
      lines++;
      if (r.rtl) {
        EXPECT_NEAR(w.xMax, 190, 0.25) << r.name;
      } else {
        EXPECT_NEAR(w.xMin, 20, 0.01) << r.name;
      }
    }
    EXPECT_GT(lines, 1000) << r.name;
  }
}

TEST(Layout, PagesGoOutWhileTheTextComesIn) {
  TestFonts builtinOnly({});
  FontCache cache;
  ConvContext ctx = ConvContext::unbounded();
  size_t given = 0;
  std::unique_ptr<textDoc> doc = newTextDoc(cache, "t", "Sans", 11, [&](const char*, size_t n) {
    given += n;
    return Error();
  });
  const std::string page = lines(45, "a line of text", true);  // a page each
  std::vector<size_t> seen;
  Source text = [&](const Sink& sink) {
    for (int i = 0; i < 4; i++) {
      seen.push_back(given);
      if (Error e = sink(page.data(), page.size())) return e;
    }
    return Error();
  };
  ASSERT_FALSE(doc->render(ctx, text));
  // Each run filled a page, which went out before the next run came.
  EXPECT_LT(seen[1], seen[2]);
  EXPECT_LT(seen[2], seen[3]);
  ASSERT_FALSE(doc->pdf.finish());
}

TEST(Layout, TheContextStopsItAndLeavesNoFile) {
  TestFonts builtinOnly({});
  const std::string text = lines(200, "a line of text", false);  // five pages
  FontCache cache;
  TempDir tmp;
  const std::string path = tmp / "out.pdf";
  int missing = -1;
  ConvContext counted = ConvContext::unbounded();
  ASSERT_FALSE(renderTextPDF(counted, cache, "t", textSource(text), "Sans", path, 11, &missing));
  const int64_t total = counted.checks();
  ASSERT_GT(total, 200);  // at least one per line

  // The deadline, wherever it falls: the error, no file, and no work after.
  for (int64_t n : {int64_t{0}, int64_t{1}, total / 2, total - 1}) {
    ConvContext ctx = ConvContext::endingAfterChecks(n);
    Error err = renderTextPDF(ctx, cache, "t", textSource(text), "Sans", path, 11, &missing);
    EXPECT_EQ(err.kind(), ErrorKind::kDeadline) << n;
    EXPECT_EQ(err.message(), kDeadlineMessage) << n;
    EXPECT_FALSE(exists(path)) << n;
    EXPECT_EQ(missing, 0) << n;
    EXPECT_EQ(ctx.checks(), n + 1) << n;
  }
  ConvContext enough = ConvContext::endingAfterChecks(total);
  EXPECT_FALSE(renderTextPDF(enough, cache, "t", textSource(text), "Sans", path, 11, &missing));
  EXPECT_EQ(pdfPages(path), 5);

  // The client goes away while the text is being read.
  ConvContext ctx = ConvContext::unbounded();
  Source goneHalfway = [&](const Sink& sink) {
    if (Error e = sink(text.data(), text.size() / 2)) return e;
    ctx.cancel();
    return sink(text.data() + text.size() / 2, text.size() - text.size() / 2);
  };
  const std::string other = tmp / "other.pdf";
  Error err = renderTextPDF(ctx, cache, "t", goneHalfway, "Sans", other, 11, &missing);
  EXPECT_EQ(err.kind(), ErrorKind::kCancelled);
  EXPECT_EQ(err.message(), kCancelledMessage);
  EXPECT_FALSE(exists(other));
}

TEST(Layout, WriteFailureLeavesNoFile) {
  TestFonts builtinOnly({});
  TempDir tmp;
  std::string path = tmp / "no-such-folder/out.pdf";
  int missing = -1;
  FontCache cache;
  ConvContext ctx = ConvContext::unbounded();
  Error err = renderTextPDF(ctx, cache, "t", textSource("text"), "Sans", path, 11, &missing);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
  EXPECT_EQ(missing, 0);
  EXPECT_FALSE(exists(path));
}

TEST(Layout, TwoConversionsAtOnce) {
  TestFonts fonts({kWqyDir, kNotoCjkDir});
  std::string text = lines(60, "Mixed: Ελληνικά שלום مرحبا 中文 日本語 한국어", false);
  TempDir tmp;
  std::string paths[2] = {tmp / "a.pdf", tmp / "b.pdf"};
  Error errs[2];
  int missing[2] = {-1, -1};
  // One cache for both, as the application has.
  FontCache cache;
  ConvContext ctx = ConvContext::unbounded();
  std::thread t0([&] {
    errs[0] = renderTextPDF(ctx, cache, "a", textSource(text), "Sans", paths[0], 11, &missing[0]);
  });
  std::thread t1([&] {
    errs[1] = renderTextPDF(ctx, cache, "b", textSource(text), "Serif", paths[1], 11, &missing[1]);
  });
  t0.join();
  t1.join();
  for (int i = 0; i < 2; i++) {
    ASSERT_FALSE(errs[i]) << errs[i].message();
    EXPECT_EQ(missing[i], 0);
    EXPECT_EQ(pdfPages(paths[i]), 2);
  }
  EXPECT_EQ(readLines(paths[0]), readLines(paths[1]));
}

}  // namespace
}  // namespace vellora
