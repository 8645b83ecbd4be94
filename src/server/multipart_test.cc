/*
 * Tests the multipart form parser and the two header readers it relies on. The parse helper feeds
 * a body to a MultipartParser in pieces split at given offsets and then calls finish. It gathers
 * each part's head and the concatenated bytes of its runs into a Parsed, which tests compare with
 * the defaulted ==. The main test requires the same Parsed for every way of cutting a body, which
 * exercises the parser's carrying of held bytes between feeds. Other tests cover the header line
 * limit, runs handed over in place, a callback error ending the parse, formBoundary and
 * readDisposition.
 */
#include "server/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellora {
namespace {

// What a parse gave: each part's head and bytes, and the error.
struct Parsed {
  // One part as seen by the callbacks: the three head fields from onPart and data, which appends
  // every onData run of that part in order.
  struct Part {
    std::string name, filename, type, data;
    bool operator==(const Part&) const = default;
  };
  std::vector<Part> parts;
  // Empty means the parse and finish both succeeded; otherwise it is the message of the first
  // error.
  std::string error = "";
  bool operator==(const Parsed&) const = default;
};

// Lets gtest print both sides of a failed EXPECT_EQ on Parsed, one braced part per entry followed
// by the error.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  for (const auto& part : p.parts)
    os << "{" << part.name << "|" << part.filename << "|" << part.type << "|" << part.data << "} ";
  return os << "error: " << p.error;
}

// Feeds `body` in the pieces that `cuts` (ascending offsets) makes.
Parsed parse(const std::string& body, const std::vector<size_t>& cuts,
             const std::string& boundary = "bnd") {
  Parsed out;
  MultipartParser parser(
      boundary,
      [&](const PartHead& h) {
        out.parts.push_back({h.name, h.filename, h.contentType, ""});
        return Error();
      },
      [&](const char* data, size_t n) {
        // Checks the parser's promise that runs are never empty.
        EXPECT_GT(n, 0u);
        // Content handed over before any onPart would fail the parse with this message, so it
        // would show up in the compared error.
        if (out.parts.empty()) return Error("data before any part");
        out.parts.back().data.append(data, n);
        return Error();
      });
  Error err;
  size_t at = 0;
  for (size_t cut : cuts) {
    // After a failure the remaining pieces are skipped, keeping the first error. For example, cuts
    // {3, 7} on a 10-byte body feed [0,3) and [3,7) here, then [7,10) on the line after the loop.
    if (!err) err = parser.feed(body.data() + at, cut - at);
    at = cut;
  }
  if (!err) err = parser.feed(body.data() + at, body.size() - at);
  // finish runs only when every feed succeeded; it is where a body that stops before the closing
  // delimiter is reported.
  if (!err) err = parser.finish();
  out.error = err ? err.message() : "";
  return out;
}

// Builds one Content-Disposition header line ending in CRLF, adding a filename parameter only when
// one is given, so that a text field has none.
std::string disposition(const std::string& name, const std::string& filename = "") {
  std::string line = "Content-Disposition: form-data; name=\"" + name + "\"";
  if (!filename.empty()) line += "; filename=\"" + filename + "\"";
  return line + "\r\n";
}

// Each body gives the same parts and bytes however it is cut: in one piece,
// in two at every offset, and a byte at a time.
TEST(MultipartParserTest, SameResultWhereverTheBodyIsCut) {
  // The Content-Type value has two spaces before it and one after it, so the expected
  // "application/pdf" checks the trimming.
  const std::string file = disposition("files", "a.pdf") + "Content-Type:  application/pdf \r\n";
  struct {
    const char* what;
    std::string body;
    Parsed want;
  } cases[] = {
      {"a file and a field",
       "--bnd\r\n" + file + "\r\n%PDF-1.4\r\nbody\r\n--bnd\r\n" + disposition("mode") +
           "\r\nfast\r\n--bnd--\r\n",
       {{{"files", "a.pdf", "application/pdf", "%PDF-1.4\r\nbody"}, {"mode", "", "", "fast"}}}},
      {"preamble and epilogue are skipped",
       "preamble --bnd-- \r\n--bnd\r\n" + disposition("f") +
           "\r\nx\r\n--bnd--\r\nepilogue\r\n--bnd\r\n",
       {{{"f", "", "", "x"}}}},
      {"the boundary with a byte changed is content",
       "--bnd\r\n" + file + "\r\nA\r\n--bnD\r\n--bXd--\r\n-bnd\r\n\r\n--bn\r\n--bnd--\r\n",
       {{{"files", "a.pdf", "application/pdf", "A\r\n--bnD\r\n--bXd--\r\n-bnd\r\n\r\n--bn"}}}},
      {"a delimiter without its line break before it is content",
       "--bnd\r\n" + file + "\r\n--bnd\n--bnd--\r\n\n--bnd\r\r\r\n--bnd--\r\n",
       {{{"files", "a.pdf", "application/pdf", "--bnd\n--bnd--\r\n\n--bnd\r\r"}}}},
      {"empty parts, with and without headers",
       "--bnd\r\n" + file + "\r\n\r\n--bnd\r\n\r\n\r\n--bnd\r\n" + disposition("e") +
           "\r\n\r\n--bnd--\r\n",
       {{{"files", "a.pdf", "application/pdf", ""}, {"", "", "", ""}, {"e", "", "", ""}}}},
      {"header names in any case, unknown headers skipped",
       "--bnd\r\nCONTENT-TYPE:text/plain\r\nX-Other: 1\r\ncontent-disposition:form-data;"
       "name=\"n\";filename=\"f.txt\"\r\n\r\nt\r\n--bnd--\r\n",
       {{{"n", "f.txt", "text/plain", "t"}}}},
      // Line feeds alone do not end part header lines: the header block
      // never ends.
      {"header lines ended by line feeds alone",
       "--bnd\r\nContent-Disposition: form-data; name=\"a\"\n\nx\r\n--bnd--\r\n",
       {{}, kMalformedForm}},
      {"a body of line feeds alone",
       "--bnd\nContent-Disposition: form-data; name=\"a\"\n\nx\n--bnd--\n",
       {{}, kMalformedForm}},
      {"no final delimiter",
       "--bnd\r\n" + file + "\r\ncut short",
       {{{"files", "a.pdf", "application/pdf", "cut short"}}, kMalformedForm}},
      {"closing delimiter without its line end",
       "--bnd\r\n" + disposition("f") + "\r\nx\r\n--bnd--",
       {{{"f", "", "", "x"}}, kMalformedForm}},
      {"a delimiter followed by more of a longer boundary",
       "--bnd\r\n" + disposition("f") + "\r\nx\r\n--bndx\r\n--bnd--\r\n",
       {{{"f", "", "", "x"}}, kMalformedForm}},
      {"cut inside the headers", "--bnd\r\n" + disposition("f"), {{}, kMalformedForm}},
      {"no opening delimiter", "--bnd--\r\n", {{}, kMalformedForm}},
      {"an empty body", "", {{}, kMalformedForm}},
  };
  // SCOPED_TRACE adds the case name to every failure reported inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The single-piece parse must match want; every other way of cutting is then compared with
    // this result rather than with want.
    const Parsed whole = parse(c.body, {});
    EXPECT_EQ(whole, c.want);
    // ASSERT_EQ returns from the test body, so the first cut that differs ends the test, including
    // the cases still to come, instead of reporting hundreds of failures.
    for (size_t cut = 1; cut < c.body.size(); cut++)
      ASSERT_EQ(parse(c.body, {cut}), whole) << "cut at " << cut;
    // Cuts at every offset from 1 to size-1 give one-byte pieces. An empty body gets no cuts and
    // so a single empty feed.
    std::vector<size_t> bytes;
    for (size_t at = 1; at < c.body.size(); at++) bytes.push_back(at);
    EXPECT_EQ(parse(c.body, bytes), whole) << "a byte at a time";
  }
}

TEST(MultipartParserTest, HeaderLinesOverTheLimitAreRefused) {
  for (size_t extra : {0, 1}) {
    // "X: " adds 3 characters, so with extra 0 the line is exactly kMaxPartHeaderLine long without
    // its CRLF and must be accepted; with extra 1 it is one byte over and must fail.
    const std::string pad(kMaxPartHeaderLine - 3 + extra, 'x');
    const std::string body =
        "--bnd\r\nX: " + pad + "\r\n" + disposition("f") + "\r\nx\r\n--bnd--\r\n";
    // The cuts split the long line across feeds. The line starts at offset 7, so with extra 0 the
    // cut at 8200 falls between its CR and LF, and with extra 1 it falls just before the CR.
    for (std::vector<size_t> cuts : {std::vector<size_t>{}, {100, 4000, 8200}}) {
      Parsed got = parse(body, cuts);
      EXPECT_EQ(got.error, extra ? kMalformedForm : "") << extra;
    }
  }
}

// File bytes are handed on in place: every run points into the piece fed,
// but for the short tail held back in case it began a delimiter.
TEST(MultipartParserTest, RunsPointIntoThePieceFed) {
  std::string content;
  // One MiB of "ab\r\n-" repeated is full of partial delimiter prefixes such as "\r\n-", yet it
  // never holds "\r\n--bnd", so the parser keeps holding short tails back and then releasing them.
  for (int i = 0; i < 1 << 20; i++) content += static_cast<char>("ab\r\n-"[i % 5]);
  const std::string body =
      "--bnd\r\n" + disposition("files", "big.bin") + "\r\n" + content + "\r\n--bnd--\r\n";
  const size_t piece = 65536;
  const char* from = nullptr;
  size_t inPlace = 0, held = 0;
  std::string got;
  MultipartParser parser(
      "bnd", [](const PartHead&) { return Error(); },
      [&](const char* data, size_t n) {
        // A run that lies wholly inside the piece being fed counts as in place. Any other run came
        // from the parser's own held buffer.
        if (data >= from && data + n <= from + piece)
          inPlace += n;
        else
          held += n;
        got.append(data, n);
        return Error();
      });
  // from is updated before each feed so that the callback compares against the piece currently
  // being fed.
  for (size_t at = 0; at < body.size(); at += piece) {
    from = body.data() + at;
    ASSERT_FALSE(parser.feed(from, std::min(piece, body.size() - at)));
  }
  ASSERT_FALSE(parser.finish());
  EXPECT_EQ(got, content);
  // The body fills 17 pieces of 64 KiB, so at most 136 of the 1,048,576 content bytes may come
  // from the held buffer.
  EXPECT_LE(held, 8u * (body.size() / piece + 1));  // at most the delimiter's length per cut
}

// A callback's error ends the parse at once, and stays.
TEST(MultipartParserTest, ACallbackErrorStopsTheParse) {
  std::string body;
  // Each part ends with "x\r\n", and the next part's "--bnd" completes that CRLF into a delimiter.
  for (int i = 0; i < 10000; i++) body += "--bnd\r\n" + disposition("note") + "\r\nx\r\n";
  body += "--bnd--\r\n";
  int parts = 0, runs = 0;
  MultipartParser parser(
      "bnd",
      [&](const PartHead&) {
        // The 1001st part's head fails, before any of its content is read.
        return ++parts > 1000 ? Error("multipart: message too large") : Error();
      },
      [&](const char*, size_t) {
        runs++;
        return Error();
      });
  Error err;
  // The loop stops at the first failing feed, so the error is the one from that feed.
  for (size_t at = 0; at < body.size() && !err; at += 4096)
    err = parser.feed(body.data() + at, std::min<size_t>(4096, body.size() - at));
  EXPECT_EQ(err.message(), "multipart: message too large");
  EXPECT_EQ(parts, 1001);
  // There is one run of "x" for each of the 1000 accepted parts and none for the part that failed.
  EXPECT_EQ(runs, 1000);
  // After the failure, both feed and finish return the stored error, and parts staying at 1001
  // shows that no callback ran.
  EXPECT_EQ(parser.feed("x", 1).message(), "multipart: message too large");
  EXPECT_EQ(parser.finish().message(), "multipart: message too large");
  EXPECT_EQ(parts, 1001);
}

TEST(FormBoundaryTest, ReadsTheParameterQuotedOrNot) {
  struct {
    std::string type;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {"multipart/form-data; boundary=\"a b;c=d\"", "a b;c=d"},
      {"multipart/form-data; BOUNDARY=abc; charset=utf-8", "abc"},
      {"multipart/form-data; charset=utf-8;boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"q\\\"x\"", "q\"x"},
      {"multipart/form-data; boundary=" + std::string(70, 'b'),
       "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), nullptr},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=\"abc", nullptr},
      {"multipart/form-data; xboundary=abc", nullptr},
  };
  for (const auto& c : cases) {
    // The preset value is compared only when the call succeeds, so nothing is checked about what a
    // refusal leaves in got.
    std::string got = "unchanged";
    const bool ok = formBoundary(c.type, &got);
    EXPECT_EQ(ok, c.want != nullptr) << c.type;
    // Checking c.want as well avoids dereferencing null when a refused case is unexpectedly
    // accepted; the EXPECT before this already reports that case.
    if (ok && c.want) {
      EXPECT_EQ(got, c.want) << c.type;
    }
  }
}

// The forms a Content-Disposition line may take, and the names read from it.
TEST(ReadDispositionTest, NameAndFilename) {
  struct {
    std::string line;
    bool ok;
    std::string name, filename;
  } cases[] = {
      {"Content-Disposition: form-data; name=\"files\"; filename=\"a.pdf\"", true, "files",
       "a.pdf"},
      {"content-disposition:form-data;name=\"x\"", true, "x", ""},
      {"CONTENT-DISPOSITION:  FORM-DATA;\tNAME=\"x\"  \t", true, "x", ""},
      // filename* is taken as syntax, its value never used.
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a\"; filename*=UTF-8''b", true, "f",
       "a"},
      {"Content-Disposition: form-data; name=\"f\"; filename*=UTF-8''b", true, "f", ""},
      {"Content-Disposition: form-data; name=\"f\"; filename*=", false, "", ""},
      // Quotes end a value only where the rest of the line still fits.
      {"Content-Disposition: form-data; name=\"a\"b\"", true, "a\"b", ""},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"say \"hi\".txt\"", true, "f",
       "say \"hi\".txt"},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a\"; x", false, "", ""},
      {"Content-Disposition: form-data; name=\"\"; filename=\"\"", true, "", ""},
      // Another order, another type, a stray line break, a missing quote.
      {"Content-Disposition: form-data; filename=\"a\"; name=\"f\"", false, "", ""},
      {"Content-Disposition: attachment; name=\"f\"", false, "", ""},
      {"Content-Disposition: form-data; name=\"a\rb\"", false, "", ""},
      {"Content-Disposition: form-data; name=\"f\"; filename=\"a\nb\"", false, "", ""},
      {"Content-Disposition: form-data; name=\"f", false, "", ""},
      {"Content-Disposition: form-data; name=\"f\" x", false, "", ""},
  };
  for (const auto& c : cases) {
    // Both start empty, so the failing cases, which expect "", check that a refused line leaves
    // the outputs untouched.
    std::string name = "", filename = "";
    EXPECT_EQ(readDisposition(c.line, &name, &filename), c.ok) << c.line;
    EXPECT_EQ(name, c.name) << c.line;
    EXPECT_EQ(filename, c.filename) << c.line;
  }
}

}  // namespace
}  // namespace vellora
