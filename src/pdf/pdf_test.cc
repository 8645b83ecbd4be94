/*
 * End-to-end checks of the PDF operations: reading page lists, selecting pages, validating,
 * editing, deadlines, merging, splitting, extracting, rotating, optimizing and rewriting repaired
 * inputs. Each test writes fixture bytes into a temporary directory, runs an operation with a
 * ConvContext, then reads the result back through qpdf or through the pdftotext, pdfinfo and qpdf
 * commands. The local helpers turn that command output into one trimmed text per page and one
 * rotation per page, so expectations compare plain vectors.
 */
#include "pdf/check.h"
#include "pdf/document.h"
#include "pdf/merge.h"
#include "pdf/optimize.h"
#include "pdf/page_list.h"
#include "pdf/rotate.h"
#include "pdf/split.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <qpdf/QPDF.hh>
#include <regex>

#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

// Its deadline passed a second ago, so the first check inside any operation finds it ended.
ConvContext expired() { return ConvContext(ConvContext::Clock::now() - std::chrono::seconds(1)); }

// The text of each page as pdftotext reads it, trimmed.
std::vector<std::string> pageTexts(const std::string& path) {
  // "-layout" keeps each page's text in place and "-" sends it to standard output, with a form
  // feed after each page.
  test::CommandResult r = test::runCommand({"pdftotext", "-layout", path, "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> pages;
  size_t start = 0;
  while (true) {
    size_t ff = r.out.find('\f', start);
    // Only text ended by a form feed becomes a page, so anything after the last form feed is
    // dropped.
    if (ff == std::string::npos) break;
    std::string t = r.out.substr(start, ff - start);
    // Trims spaces and newlines at both ends; on an all-blank page the first erase empties the
    // string, and on the empty string find_last_not_of gives npos, so npos + 1 = 0 erases nothing
    // further.
    t.erase(0, t.find_first_not_of(" \n"));
    t.erase(t.find_last_not_of(" \n") + 1);
    pages.push_back(t);
    start = ff + 1;
  }
  return pages;
}

std::vector<std::string> numbered(std::initializer_list<int> pages) {
  std::vector<std::string> out;
  // numbered({1, 3}) gives {"Page 1", "Page 3"}, the texts pageTexts is expected to read from
  // those pages.
  for (int p : pages) out.push_back("Page " + std::to_string(p));
  return out;
}

void expectChecks(const std::string& path) {
  // qpdf --check exits 0 only when it reads the file with neither errors nor warnings.
  test::CommandResult r = test::runCommand({"qpdf", "--check", path});
  EXPECT_EQ(r.exitCode, 0) << path << "\n" << r.out << r.err;
}

// Page rotations as pdfinfo reports them.
std::vector<int> rotations(const std::string& path, int pages) {
  test::CommandResult r =
      test::runCommand({"pdfinfo", "-f", "1", "-l", std::to_string(pages), path});
  std::vector<int> out;
  // Captures the number after "rot:" on each per-page line, in page order.
  std::regex rot(R"(Page\s+\d+ rot:\s+(\d+))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), rot), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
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
  // Rejected are empty items (",1", "1,,3", "1,"), unknown characters, doubled signs ("1--3",
  // "!!3"), a sign before a keyword ("!even", "nodd"), and "l-" or "3-l-" forms with nothing after
  // their last dash.
  for (const auto& c : cases) {
    // Starts with a stale token, so an accepted empty text must clear the vector, not append to
    // it.
    std::vector<std::string> tokens{"stale"};
    Error err = pageSelection(c.text, &tokens);
    // An Error tests true when it holds an error, so !err is true for accepted texts.
    EXPECT_EQ(!err, c.ok) << quote(c.text);
    if (c.ok) {
      EXPECT_EQ(tokens, c.tokens) << quote(c.text);
    }
  }
}

TEST(PageSelection, AppliesTokensInOrderToTenPages) {
  // Tokens apply left to right to ten pages: "!" and "n" take out what earlier tokens chose
  // ("even,n2-5,3" keeps 6, 8, 10, then adds 3); ranges are clipped to 1..10 ("9-12" gives 9, 10);
  // "l" is the last page, "l-2" is 8; the result is sorted and without repeats ("5,1-3", "2,2,2").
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
    // Starts with -1, so a result that only appended to the vector would fail the comparison.
    std::vector<int> pages{-1};
    ASSERT_FALSE(selectPages(tokens, 10, &pages)) << c.text;
    EXPECT_EQ(pages, c.pages) << c.text;
  }
}

TEST(Validate, AcceptsFilesReadersOpen) {
  TempDir dir;
  std::string plain = test::makePDF(3);
  struct Case {
    const char* name;
    std::string bytes;
    int pages;
  } cases[] = {
      {"plain", plain, 3},
      {"owner password only", test::encryptedPDF(plain, "", "owner"), 3},
      {"corrupt content stream", test::corruptContentPDF(), 2},
      {"version 1.4 header", std::regex_replace(plain, std::regex("^%PDF-1\\.\\d"), "%PDF-1.4"), 3},
      // A cross-reference table pointing nowhere; readers rebuild it.
      {"broken xref", plain.substr(0, plain.rfind("startxref")) + "startxref\n999999\n%%EOF\n", 3},
  };
  for (const auto& c : cases) {
    std::string path = dir / "in.pdf";
    test::writeFile(path, c.bytes);
    ConvContext ctx = ConvContext::unbounded();
    // Each case must validate with no error and then count the pages its fixture was built with, a
    // damaged content stream and a dangling xref included.
    EXPECT_FALSE(validatePDF(path, conf(), ctx)) << c.name;
    int pages = 0;
    Error err = pdfPageCount(path, &pages);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(pages, c.pages) << c.name;
  }
}

TEST(Validate, RefusesBrokenFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
  } cases[] = {
      {"user password", test::encryptedPDF(test::makePDF(1), "secret", "owner"),
       ErrorKind::kPassword},
      {"not a PDF", "hello, this is a text file\n", ErrorKind::kPlain},
      {"cut short", test::makePDF(2).substr(0, 40), ErrorKind::kPlain},
      {"no page tree", test::noPageTreePDF(), ErrorKind::kPlain},
      {"broken attachment", test::brokenAttachmentPDF(), ErrorKind::kPlain},
      {"broken metadata", test::brokenMetadataPDF(), ErrorKind::kPlain},
      {"broken structure tree", test::brokenStructTreePDF(), ErrorKind::kPlain},
  };
  for (const auto& c : cases) {
    std::string path = dir / "in.pdf";
    test::writeFile(path, c.bytes);
    ConvContext ctx = ConvContext::unbounded();
    Error err = validatePDF(path, conf(), ctx);
    // An error is required for every case; only the user-password file has kind kPassword, whose
    // message must mention "password".
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.kind(), c.kind) << c.name << ": " << err.message();
    if (c.kind == ErrorKind::kPassword) {
      EXPECT_NE(err.message().find("password"), std::string::npos) << err.message();
    }
    // Whatever the kind, no message may contain the temporary directory's path.
    EXPECT_EQ(err.message().find(dir.path()), std::string::npos)
        << "workspace path leaks into " << err.message();
  }
}

TEST(Edit, RemovesCatalogueAndPageEntries) {
  TempDir dir;
  test::writeFile(dir / "in.pdf", test::brokenAttachmentPDF());
  ConvContext ctx = ConvContext::unbounded();
  PdfDoc doc;
  ASSERT_FALSE(readPDF(dir / "in.pdf", conf(), ctx, &doc));
  PdfDict cat, names, page;
  ASSERT_FALSE(doc.catalog(&cat));
  ASSERT_FALSE(cat.dict("/Names", &names));
  EXPECT_TRUE(names.has("/EmbeddedFiles"));
  names.remove("/EmbeddedFiles");
  EXPECT_TRUE(names.empty());
  cat.remove("/Names");
  // A missing key gives an error rather than an empty dictionary.
  EXPECT_TRUE(cat.dict("/Nothing", &names));
  EXPECT_EQ(doc.pageCount(), 2);
  // Pages are numbered from 1: page 2 of two exists, page 3 does not.
  ASSERT_FALSE(doc.page(2, &page));
  EXPECT_TRUE(doc.page(3, &page));
  // The edited document must write out, validate again, and have no /Names left in its catalogue.
  ASSERT_FALSE(writePDF(doc, dir / "out.pdf", conf(), ctx));
  EXPECT_FALSE(validatePDF(dir / "out.pdf", conf(), ctx));
  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  EXPECT_FALSE(q.getRoot().hasKey("/Names"));
}

TEST(Deadline, StopsEveryOperationAndLeavesNoFile) {
  TempDir dir;
  std::string in = dir / "in.pdf";
  test::writeFile(in, test::makePDF(4));
  // Already expired, so each of the six operations below must end with kDeadline.
  ConvContext ctx = expired();
  std::string out = dir / "out.pdf";
  std::vector<std::pair<const char*, Error>> results = {
      {"validate", validatePDF(in, conf(), ctx)},
      {"merge", mergePDFs({in, in}, {"a", "b"}, out, conf(), ctx)},
      {"split", splitPDF(in, dir.path(), 1, conf(), ctx)},
      {"extract", extractPages(in, out, {"1"}, conf(), ctx)},
      {"optimize", optimizePDF(in, out, conf(), ctx)},
      {"rotate", rotatePDF(in, out, 90, {}, conf(), ctx)},
  };
  for (const auto& [name, err] : results) {
    EXPECT_EQ(err.kind(), ErrorKind::kDeadline) << name << ": " << err.message();
  }
  // Nothing that merge, split, extract, optimize or rotate was asked to write may remain: only the
  // input is listed.
  EXPECT_EQ(test::listFiles(dir.path()), std::vector<std::string>{"in.pdf"});

  // A write stopped part way leaves nothing behind either: the context ends
  // at its last check of a whole merge, and at points before it, the last of
  // which fall in the writing.
  std::string big = dir / "big.pdf";
  test::writeFile(big, test::duplicatesPDF(30));
  // Unbounded, yet it still counts its checks, so a full merge gives the number of checks a merge
  // makes.
  ConvContext counting = ConvContext::unbounded();
  ASSERT_FALSE(mergePDFs({big, big}, {"a", "b"}, out, conf(), counting));
  ASSERT_TRUE(test::exists(out));
  // Removed so the loop can tell whether a stopped merge left out.pdf behind.
  std::remove(out.c_str());
  const int64_t total = counting.checks();
  // More than 4 keeps the four values below distinct and under total: with total 5 they are 4, 3,
  // 2, 1.
  ASSERT_GT(total, 4);
  // Ending after n checks stops the merge at its nth check: with total 10 that is after 9, 8, 5
  // and 1.
  for (int64_t n : {total - 1, total - 2, total / 2, int64_t{1}}) {
    ConvContext ends = ConvContext::endingAfterChecks(n);
    Error err = mergePDFs({big, big}, {"a", "b"}, out, conf(), ends);
    EXPECT_EQ(err.kind(), ErrorKind::kDeadline) << n << " of " << total << ": " << err.message();
    EXPECT_FALSE(test::exists(out)) << n << " of " << total;
  }
}

TEST(Merge, JoinsInOrderWithOneBookmarkPerInput) {
  TempDir dir;
  test::writeFile(dir / "a.pdf", test::makePDF(2));
  test::writeFile(dir / "b.pdf", test::bookmarkedPDF(3));
  // c.pdf has only an owner password, so it joins without one, and the merged file is checked to
  // be unencrypted.
  test::writeFile(dir / "c.pdf", test::encryptedPDF(test::makePDF(1), "", "owner"));
  ConvContext ctx = ConvContext::unbounded();
  std::string out = dir / "merged.pdf";
  ASSERT_FALSE(mergePDFs({dir / "a.pdf", dir / "b.pdf", dir / "c.pdf"},
                         {"report", "Annex \u00e9", "c"}, out, conf(), ctx));
  expectChecks(out);
  // Pages follow the order of the inputs: a's two, b's three, then c's one.
  EXPECT_EQ(pageTexts(out), numbered({1, 2, 1, 2, 3, 1}));
  EXPECT_EQ(test::runCommand({"qpdf", "--show-encryption", out}).out.find("not encrypted") !=
                std::string::npos,
            true);

  // --json-key=outlines limits qpdf's JSON to the bookmark tree; destpageposfrom1 is each
  // bookmark's 1-based target page.
  test::CommandResult r = test::runCommand({"qpdf", "--json=2", "--json-key=outlines", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto outlines = nlohmann::json::parse(r.out)["outlines"];
  ASSERT_EQ(outlines.size(), 3u);
  std::vector<std::pair<std::string, int>> top;
  // One top-level bookmark per input, titled with the name given for it and aimed at its first
  // page: 1, then 3 after a's two pages, then 6 after 2 + 3.
  for (auto& o : outlines) top.emplace_back(o["title"], o["destpageposfrom1"]);
  EXPECT_EQ(top, (std::vector<std::pair<std::string, int>>{
                     {"report", 1}, {"Annex \u00e9", 3}, {"c", 6}}));
  EXPECT_TRUE(outlines[0]["kids"].empty());
  // b's own bookmarks sit under its entry with their nesting, aimed at pages of the merged file:
  // 3, 4 and 5.
  auto& kids = outlines[1]["kids"];
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]["title"], "Chapter 1");
  EXPECT_EQ(kids[0]["destpageposfrom1"], 3);
  ASSERT_EQ(kids[0]["kids"].size(), 1u);
  EXPECT_EQ(kids[0]["kids"][0]["title"], "Section 1.1");
  EXPECT_EQ(kids[0]["kids"][0]["destpageposfrom1"], 4);
  EXPECT_EQ(kids[1]["title"], "Chapter 2");
  EXPECT_EQ(kids[1]["destpageposfrom1"], 5);
}

TEST(Split, WritesChunksNamedByRange) {
  TempDir dir;
  test::writeFile(dir / "000.pdf", test::makePDF(5));
  std::string chunks = dir / "split0";
  // splitPDF writes into this directory, made here beforehand.
  ASSERT_EQ(::mkdir(chunks.c_str(), 0755), 0);
  ConvContext ctx = ConvContext::unbounded();
  // Chunks of 2 over 5 pages give 1-2, 3-4 and a last one of page 5 alone; each is named by the
  // input's base name, "_" and its range, with no dash for a single page.
  ASSERT_FALSE(splitPDF(dir / "000.pdf", chunks, 2, conf(), ctx));
  EXPECT_EQ(test::listFiles(chunks),
            (std::vector<std::string>{"000_1-2.pdf", "000_3-4.pdf", "000_5.pdf"}));
  EXPECT_EQ(pageTexts(chunks + "/000_3-4.pdf"), numbered({3, 4}));
  EXPECT_EQ(pageTexts(chunks + "/000_5.pdf"), numbered({5}));
  expectChecks(chunks + "/000_1-2.pdf");

  // A span past the end gives one chunk, however large it is; a span below
  // 1 counts as 1.
  for (int64_t span : {int64_t{7}, std::numeric_limits<int64_t>::max()}) {
    TempDir one;
    ASSERT_FALSE(splitPDF(dir / "000.pdf", one.path(), span, conf(), ctx)) << span;
    EXPECT_EQ(test::listFiles(one.path()), std::vector<std::string>{"000_1-5.pdf"}) << span;
  }
  TempDir each;
  // A span of 0 counts as 1, giving five one-page chunks.
  ASSERT_FALSE(splitPDF(dir / "000.pdf", each.path(), 0, conf(), ctx));
  EXPECT_EQ(test::listFiles(each.path()).size(), 5u);
}

TEST(Extract, WritesSelectedPagesOrAnEmptyFile) {
  TempDir dir;
  test::writeFile(dir / "in.pdf", test::makePDF(6));
  ConvContext ctx = ConvContext::unbounded();
  // {"5", "1-3", "!2"} choose 1, 2, 3, 5 and then drop 2, so pages 1, 3 and 5 are written in page
  // order.
  ASSERT_FALSE(extractPages(dir / "in.pdf", dir / "x.pdf", {"5", "1-3", "!2"}, conf(), ctx));
  expectChecks(dir / "x.pdf");
  EXPECT_EQ(pageTexts(dir / "x.pdf"), numbered({1, 3, 5}));

  // Page 9 of six selects nothing; the call still succeeds and leaves an empty file, not an empty
  // PDF.
  ASSERT_FALSE(extractPages(dir / "in.pdf", dir / "none.pdf", {"9"}, conf(), ctx));
  EXPECT_EQ(test::readFile(dir / "none.pdf"), "");
}

TEST(Rotate, AddsToThePresentRotationAndStoresItOnThePage) {
  TempDir dir;
  // Every page inherits 90 from the page tree; page 2 has its own 180.
  test::writeFile(dir / "in.pdf", test::editedPDF(4, [](QPDF& q) {
                    q.getRoot().getKey("/Pages").replaceKey("/Rotate",
                                                            QPDFObjectHandle::newInteger(90));
                    QPDFObjectHandle second = q.getAllPages()[1];
                    second.replaceKey("/Rotate", QPDFObjectHandle::newInteger(180));
                  }));
  ConvContext ctx = ConvContext::unbounded();
  // rot gives pages 1 to 4 after adding angle to the selected pages; unselected ones keep 90, or
  // 180 for page 2. With 270 on all, 90 + 270 = 360 gives 0 and 180 + 270 = 450 gives 90; with 450
  // on "l", page 4 gets 90 + 450 = 540, so 180; "12" selects nothing.
  struct Case {
    int64_t angle;
    std::vector<std::string> tokens;
    std::vector<int> rot;
  } cases[] = {
      {270, {}, {0, 90, 0, 0}},         {90, {"2", "4"}, {90, 270, 90, 180}},
      {-90, {"odd"}, {0, 180, 0, 90}},  {450, {"l"}, {90, 180, 90, 180}},
      {180, {"12"}, {90, 180, 90, 90}},
  };
  for (const auto& c : cases) {
    std::string out = dir / "out.pdf";
    ASSERT_FALSE(rotatePDF(dir / "in.pdf", out, c.angle, c.tokens, conf(), ctx)) << c.angle;
    expectChecks(out);
    EXPECT_EQ(rotations(out, 4), c.rot) << c.angle;
    // Stored on each turned page itself, so a copy of the page keeps it.
    QPDF q;
    q.processFile(out.c_str());
    std::vector<QPDFObjectHandle> pages = q.getAllPages();
    std::vector<int> turned;
    // Selects each token on its own and joins the results, giving the pages each case turned; no
    // tokens mean all four.
    for (const auto& t : c.tokens) {
      std::vector<int> sel;
      ASSERT_FALSE(selectPages({t}, 4, &sel));
      turned.insert(turned.end(), sel.begin(), sel.end());
    }
    if (c.tokens.empty()) turned = {1, 2, 3, 4};
    // Each turned page holds /Rotate itself rather than through the tree; p is 1-based.
    for (int p : turned) EXPECT_TRUE(pages[p - 1].hasKey("/Rotate")) << p;
  }
  // A present rotation near the largest number a file can hold still adds
  // up: 9223372036854775440 is a multiple of 360.
  test::writeFile(dir / "huge.pdf", test::editedPDF(1, [](QPDF& q) {
                    QPDFObjectHandle page = q.getAllPages()[0];
                    page.replaceKey("/Rotate",
                                    QPDFObjectHandle::newInteger(9223372036854775440LL + 270));
                  }));
  // Adding 180 gives 90, although 9223372036854775440 + 450 would exceed INT64_MAX
  // (9223372036854775807) as a plain 64-bit sum.
  ASSERT_FALSE(rotatePDF(dir / "huge.pdf", dir / "huge-out.pdf", 180, {}, conf(), ctx));
  EXPECT_EQ(rotations(dir / "huge-out.pdf", 1), std::vector<int>{90});

  // An angle of 45 is refused, and the output file is never created.
  EXPECT_TRUE(rotatePDF(dir / "in.pdf", dir / "bad.pdf", 45, {}, conf(), ctx));
  EXPECT_FALSE(test::exists(dir / "bad.pdf"));
}

TEST(Optimize, MergesDuplicatesLosslessly) {
  TempDir dir;
  std::string in = dir / "in.pdf";
  test::writeFile(in, test::duplicatesPDF(6));
  ConvContext ctx = ConvContext::unbounded();
  std::string out = dir / "out.pdf";
  ASSERT_FALSE(optimizePDF(in, out, conf(), ctx));
  expectChecks(out);
  EXPECT_EQ(pageTexts(out), pageTexts(in));
  // The optimized file must be under a quarter of the input's size, with the same page texts.
  EXPECT_LT(test::readFile(out).size() * 4, test::readFile(in).size());

  // One image of each kind and one font remain; the JPEG keeps its bytes
  // and the grey image its pixels.
  QPDF q;
  q.processFile(out.c_str());
  int grey = 0, jpeg = 0, fonts = 0;
  for (auto& o : q.getAllObjects()) {
    if (o.isDictionary() && o.getKey("/Type").isNameAndEquals("/Font")) ++fonts;
    if (!o.isStream() || !o.getDict().getKey("/Subtype").isNameAndEquals("/Image")) continue;
    // The JPEG's stored bytes are compared, so it must be kept byte for byte; the grey image is
    // compared after decoding, so only its pixels must survive.
    if (o.getDict().getKey("/Filter").isNameAndEquals("/DCTDecode")) {
      ++jpeg;
      auto raw = o.getRawStreamData();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()),
                test::jpegBytes(64, 48));
    } else {
      ++grey;
      auto data = o.getStreamData(qpdf_dl_generalized);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
                test::noiseBytes(120 * 100));
    }
  }
  EXPECT_EQ(grey, 1);
  EXPECT_EQ(jpeg, 1);
  EXPECT_EQ(fonts, 1);
  // Every page still names both /Im0 and /Im1, which now point at the one image of each kind left.
  for (QPDFObjectHandle page : q.getAllPages()) {
    auto xo = page.getKey("/Resources").getKey("/XObject");
    EXPECT_TRUE(xo.getKey("/Im0").isStream() && xo.getKey("/Im1").isStream());
  }
}

// Whether the document at `path` holds a stream whose data is `data`.
bool holdsStream(const std::string& path, const std::string& data) {
  QPDF q;
  // Silenced so that reading damaged outputs prints no warnings; only the streams' contents matter
  // here.
  q.setSuppressWarnings(true);
  q.processFile(path.c_str());
  for (auto& o : q.getAllObjects()) {
    if (!o.isStream()) continue;
    // Compares decoded data, so a stream matches whichever general filter it was written with.
    auto buf = o.getStreamData(qpdf_dl_generalized);
    if (std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize()) == data) {
      return true;
    }
  }
  return false;
}

// Inputs that the library repairs as it reads them are rewritten sound, and
// the objects that only a stray trailer key reached are left behind.
TEST(Rewrite, WritesSoundFilesFromRepairedInputs) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    InputState state;
  } cases[] = {
      {"sound", test::makePDF(2), InputState::kSound},
      {"owner password only", test::encryptedPDF(test::makePDF(2), "", "owner"),
       InputState::kSound},
      {"broken stream end", test::brokenStreamEndPDF(), InputState::kRepaired},
      {"no header line", test::headerlessPDF(), InputState::kRepaired},
      {"stray trailer key", test::strayTrailerPDF(), InputState::kRepaired},
      {"trailer without /Size", test::noSizeTrailerPDF(), InputState::kRepaired},
  };
  ConvContext ctx = ConvContext::unbounded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string in = dir / "in.pdf", opt = dir / "opt.pdf", rot = dir / "rot.pdf";
    test::writeFile(in, c.bytes);
    // The fixture is what it claims: qpdf reads a damaged one only with
    // warnings (exit code 3).
    EXPECT_EQ(test::runCommand({"qpdf", "--check", in}).exitCode,
              c.state == InputState::kSound ? 0 : 3);
    // Starts at the opposite of the expected state, so the check below shows optimizePDF set it.
    InputState state = c.state == InputState::kSound ? InputState::kRepaired : InputState::kSound;
    ASSERT_FALSE(optimizePDF(in, opt, conf(), ctx, &state));
    EXPECT_EQ(state, c.state);
    // No tokens, so every page is turned by 90 and both pages are expected at 90 below.
    ASSERT_FALSE(rotatePDF(in, rot, 90, {}, conf(), ctx));
    for (const std::string& out : {opt, rot}) {
      expectChecks(out);
      EXPECT_EQ(pageTexts(out), numbered({1, 2})) << out;
      // Checked for every case and both outputs, not only for the stray-trailer fixture.
      EXPECT_FALSE(holdsStream(out, test::kStrayData)) << out;
    }
    EXPECT_EQ(rotations(rot, 2), (std::vector<int>{90, 90}));
  }
}

// Rewriting keeps the catalogue's other parts (bookmarks, form fields and
// named destinations, each still aimed at its page) and the document
// information.
TEST(Rewrite, KeepsBookmarksFormsNamedDestinationsAndInfo) {
  TempDir dir;
  test::writeFile(dir / "in.pdf", test::catalogueRichPDF(3));
  ConvContext ctx = ConvContext::unbounded();
  for (const char* tool : {"rotate", "optimize"}) {
    SCOPED_TRACE(tool);
    std::string out = dir / (std::string(tool) + ".pdf");
    // rotate turns page 1 only, optimize turns none; both outputs must keep the same bookmarks,
    // form field, title and named destination.
    ASSERT_FALSE(std::string(tool) == "rotate"
                     ? rotatePDF(dir / "in.pdf", out, 90, {"1"}, conf(), ctx)
                     : optimizePDF(dir / "in.pdf", out, conf(), ctx));
    expectChecks(out);
    test::CommandResult r =
        test::runCommand({"qpdf", "--json=2", "--json-key=outlines", "--json-key=acroform", out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    auto& outlines = j["outlines"];
    ASSERT_EQ(outlines.size(), 2u) << r.out;
    EXPECT_EQ(outlines[0]["title"], "Chapter 1");
    EXPECT_EQ(outlines[0]["destpageposfrom1"], 1);
    ASSERT_EQ(outlines[0]["kids"].size(), 1u);
    EXPECT_EQ(outlines[0]["kids"][0]["title"], "Section 1.1");
    EXPECT_EQ(outlines[0]["kids"][0]["destpageposfrom1"], 2);
    EXPECT_EQ(outlines[1]["title"], "Chapter 2");
    EXPECT_EQ(outlines[1]["destpageposfrom1"], 3);
    auto& fields = j["acroform"]["fields"];
    ASSERT_EQ(fields.size(), 1u) << r.out;
    EXPECT_EQ(fields[0]["fullname"], "name");
    EXPECT_EQ(fields[0]["pageposfrom1"], 1);
    EXPECT_NE(test::runCommand({"pdfinfo", out}).out.find("Title:           Annual report"),
              std::string::npos);

    QPDF q;
    q.processFile(out.c_str());
    // The named destinations are a flat /Names array of name followed by destination.
    QPDFObjectHandle dests = q.getRoot().getKey("/Names").getKey("/Dests").getKey("/Names");
    ASSERT_TRUE(dests.isArray());
    EXPECT_EQ(dests.getArrayItem(0).getUTF8Value(), "intro");
    // "intro" must aim at the written file's second page object, compared by object number and
    // generation.
    EXPECT_EQ(dests.getArrayItem(1).getArrayItem(0).getObjGen(), q.getAllPages()[1].getObjGen());
  }
}

}  // namespace
}  // namespace vellora
