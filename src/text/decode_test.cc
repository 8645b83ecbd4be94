/*
 * Checks how text files are decoded, normalised and tested for complex scripts. One table of file
 * bytes, each with its expected UTF-8 text and western flag, is checked against decodeText on the
 * whole buffer. The same table is then fed through EncodingSniffer and TextDecoder cut into runs,
 * and must give the same result. Files over one reader run are scanned and read to cross real run
 * borders, and the output is compared with whole-buffer decoding and normalising. Further tests
 * cover a missing file, a context that has ended, a sink error, the normaliser cut in two, and the
 * edges of needsComplexShaping's blocks.
 */
#include "text/decode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "test_util.h"

namespace vellora {
namespace {

using namespace std::string_literals;
using test::TempDir;
using test::writeFile;

// One row: the name shown on failure, the file's bytes, the decoded text before normalising, and
// whether the bytes are read as Windows-1252.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
  bool western;
};

const std::vector<DecodeCase>& decodeCases() {
  // Static, so both tests share one table and the returned reference stays valid. Rows holding NUL
  // bytes end in an s-suffixed literal, so the adjacent literals join into a std::string of full
  // length instead of stopping at the first NUL.
  static const std::vector<DecodeCase> cases = {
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
      {"a cut sequence before ASCII", "\xF0\x9F\x98z", "\xC3\xB0\xC5\xB8\xCB\x9Cz", true},
      {"two bytes, one a UTF-8 mark's", "\xEF\xBB", "\xC3\xAF\xC2\xBB", true},
      {"one byte", "x", "x", false},
  };
  return cases;
}

TEST(DecodeTextTest, Table) {
  for (const auto& c : decodeCases()) {
    decodedText d = decodeText(c.bytes);
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.western, c.western) << c.name;
  }
}

// The text of `bytes` cut into runs at `cuts`, through the sniffer and the
// decoder, as a file is read.
decodedText decodeInRuns(const std::string& bytes, const std::vector<size_t>& cuts) {
  // Cuts must be ascending and at most bytes.size(). A cut at 0 or at the end gives an empty run,
  // which the sniffer and decoder must accept.
  std::vector<std::string_view> runs;
  size_t at = 0;
  for (size_t cut : cuts) {
    runs.push_back(std::string_view(bytes).substr(at, cut - at));
    at = cut;
  }
  runs.push_back(std::string_view(bytes).substr(at));
  EncodingSniffer sniffer;
  // Every run goes to the sniffer before finish(), and the decoder is built from its verdict. The
  // same views are then passed a second time, like the file being read twice.
  for (std::string_view r : runs) sniffer.add(r);
  textEncoding enc = sniffer.finish();
  TextDecoder decoder(enc);
  decodedText d;
  d.western = enc.western();
  for (std::string_view r : runs) decoder.add(r, &d.text);
  // Flushes what the last run left waiting. In the little-endian row, the trailing 41 is an odd
  // byte and is dropped here.
  decoder.finish(&d.text);
  return d;
}

TEST(DecodeTextTest, RunsDecodeAsTheWhole) {
  for (const auto& c : decodeCases()) {
    // Every place for one cut, and a cut after every byte.
    std::vector<std::vector<size_t>> ways;
    std::vector<size_t> everyByte;
    for (size_t k = 0; k <= c.bytes.size(); k++) {
      ways.push_back({k});
      if (k > 0 && k < c.bytes.size()) everyByte.push_back(k);
    }
    ways.push_back(everyByte);
    for (const auto& cuts : ways) {
      decodedText d = decodeInRuns(c.bytes, cuts);
      // Renders the cut list for the failure message.
      std::string where = ::testing::PrintToString(cuts);
      EXPECT_EQ(d.text, c.text) << c.name << " cut at " << where;
      EXPECT_EQ(d.western, c.western) << c.name << " cut at " << where;
    }
  }
}

// ASCII text as UTF-16 little-endian.
std::string utf16le(const std::string& ascii) {
  std::string out;
  // The brace form builds two characters, so "A" becomes "A\0".
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// A file larger than one run of the reader, with what matters across the
// runs' border: the reader's own runs, not the test's.
TEST(DecodeTextTest, FilesAreScannedAndReadInRuns) {
  // Must equal the reader's run size (1,048,576 bytes), or no case straddles a border.
  const size_t kRun = 1 << 20;  // the reader's run
  auto around = [&](const std::string& head, const std::string& at, size_t border) {
    std::string s = head;
    // Requires head.size() < border. With the 3-byte Thai letter, E0 is the first run's last byte
    // and B8 AA open the second run. The tail adds a CR LF and a tab after the border.
    s += std::string(border - s.size() - 1, 'a');  // `at` begins one byte before the border
    return s + at + "\r\nend\t.";
  };
  // Inside U+0E00–U+0EFF, so UTF-8 text holding it needs complex shaping.
  const std::string thai = "\xE0\xB8\xAA";  // U+0E2A
  // The UTF-16 row has 2 + (kRun−4) bytes before the pair, so the pair spans kRun−2 to kRun+1, two
  // bytes on each side of the border. The Windows-1252 row is only decided by its final E9, so
  // scan.complex is false there.
  struct {
    const char* name;
    std::string bytes;
    bool western, complex;
  } cases[] = {
      {"UTF-8, a Thai letter across the border", around("", thai, kRun), false, true},
      {"UTF-8 after a mark, Thai across the border", around("\xEF\xBB\xBF", thai, kRun), false,
       true},
      {"UTF-8 without a complex script", around("", "\xC3\xA9", kRun), false, false},
      {"Windows-1252 decided by the last byte", around("", thai, kRun) + "\xE9", true, false},
      {"UTF-16 with a surrogate pair across the border",
       "\xFF\xFE"s + utf16le(std::string((kRun - 4) / 2, 'a')) + "\x3D\xD8\x00\xDE" + "\x2A\x0E"s,
       false, true},
      {"CR at the end of a run, LF at the start of the next", around("", "\r\n", kRun), false,
       false},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    const std::string path = tmp / "t.txt";
    writeFile(path, c.bytes);
    textScan scan;
    // Unbounded, so the scan never stops for time.
    ConvContext ctx = ConvContext::unbounded();
    ASSERT_FALSE(scanTextFile(path, ctx, &scan)) << c.name;
    EXPECT_EQ(scan.encoding.western(), c.western) << c.name;
    EXPECT_EQ(scan.complex, c.complex) << c.name;
    std::string text;
    size_t runs = 0;
    // Each sink call appends one run and counts it. Returning an empty Error lets reading go on.
    ASSERT_FALSE(readTextFile(path, scan.encoding, [&](const char* p, size_t n) {
      text.append(p, n);
      runs++;
      return Error();
    })) << c.name;
    const std::string whole = normalizeText(decodeText(c.bytes).text);
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print both megabyte strings.
    EXPECT_TRUE(text == whole) << c.name;  // not printed: a megabyte each
    // Proves the text arrived over several sink calls, not as one buffer.
    EXPECT_GT(runs, 1u) << c.name;
    EXPECT_EQ(scan.complex, needsComplexShaping(whole)) << c.name;
  }
}

TEST(DecodeTextTest, FileErrorsAndTheEndOfTheContext) {
  TempDir tmp;
  textScan scan;
  ConvContext live = ConvContext::unbounded();
  Error e = scanTextFile(tmp / "absent.txt", live, &scan);
  // Scanning and reading both report the same open error, built with ENOENT for the path.
  EXPECT_EQ(e.message(), pathError("open", tmp / "absent.txt", ENOENT).message());
  // A default textEncoding is UTF-8 with no skip; the file is never opened anyway.
  e = readTextFile(tmp / "absent.txt", {}, [](const char*, size_t) { return Error(); });
  EXPECT_EQ(e.message(), pathError("open", tmp / "absent.txt", ENOENT).message());

  writeFile(tmp / "t.txt", "text");
  // A context that ends after zero checks makes the scan fail with kDeadline even though the file
  // exists.
  ConvContext ended = ConvContext::endingAfterChecks(0);
  EXPECT_EQ(scanTextFile(tmp / "t.txt", ended, &scan).kind(), ErrorKind::kDeadline);
  // The sink's error stops the reading and comes back unchanged.
  e = readTextFile(tmp / "t.txt", {}, [](const char*, size_t) { return Error("full"); });
  EXPECT_EQ(e.message(), "full");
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
  // Trace of the first row: "\r\n" → "\n", a lone "\r" → "\n", "\n\r" → "\n\n", and "\r\r\n" →
  // "\n\n".
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeText(c.in), c.out) << c.name;
    // In two runs, cut anywhere: a CR LF pair across the cut is one line end.
    for (size_t k = 0; k <= c.in.size(); k++) {
      // A fresh normaliser per split, because a CR left at the end of one run carries over to the
      // next.
      TextNormalizer n;
      std::string out;
      n.add(std::string_view(c.in).substr(0, k), &out);
      n.add(std::string_view(c.in).substr(k), &out);
      EXPECT_EQ(out, c.out) << c.name << " cut at " << k;
    }
  }
}

// Rows sit on block edges. U+0900, U+0DFF, U+0F00, U+109F and U+1780 are inside; U+08FF, U+10A0
// and U+1800 are just outside. Arabic, Hebrew and CJK are all false.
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
