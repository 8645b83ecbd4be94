// Merge, split, compress and rotate over HTTP against the real executable.
// What they write is read back with independent tools (qpdf, poppler).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "app/routes.h"
#include "pdf_fixtures.h"
#include "server/frame.h"
#include "server/request.h"
#include "server_process.h"
#include "util/error.h"

namespace vellora::test {
namespace {

using json = nlohmann::json;

// All tests in the suite share one server process started once, while each test gets its own empty
// output folder through out_.
class ConvertTest : public testing::Test {
 protected:
  // release hands ownership to the raw pointer, which TearDownTestSuite deletes after the last
  // test.
  static void SetUpTestSuite() { server_ = ServerProcess::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Posts to `route` with the files and fields; results go to this test's
  // own output folder.
  FormReply post(const std::string& route, const std::vector<Upload>& files,
                 std::map<std::string, std::string> fields = {}) {
    // emplace leaves an existing key alone, so an outDir field the caller passes wins over this
    // test's folder.
    fields.emplace("outDir", out_.path());
    return postForm(*server_, route, files, fields);
  }

  // Full path of `name` inside this test's output folder, in the form the replies use.
  std::string out(const std::string& name) const { return out_ / name; }
  // Paths under the output folder, relative to it; refused requests are checked by this being
  // empty.
  std::vector<std::string> written() const { return listFiles(out_.path()); }

  static ServerProcess* server_;
  TempDir out_;
};

ServerProcess* ConvertTest::server_ = nullptr;

// Three uploads of 2, 3 and 1 pages give six pages in upload order, each input getting one
// top-level bookmark.
TEST_F(ConvertTest, MergeJoinsInUploadOrderWithBookmarksNamedForTheInputs) {
  FormReply r = post("/api/merge", {{"a.pdf", makePDF(2)},
                                    {"Report b.PDF", bookmarkedPDF(3)},
                                    {"c.pdf", encryptedPDF(makePDF(1), "", "owner")}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.files(), std::vector<std::string>{out("a - merged.pdf")});
  EXPECT_EQ(r.body["dir"], out_.path());
  EXPECT_EQ(r.body["note"], "3 files merged");
  EXPECT_EQ(qpdfCheckProblems(out("a - merged.pdf")), "");
  // Labels 1 and 2 from a.pdf, 1 to 3 from the bookmarked file, and 1 from c.pdf.
  EXPECT_EQ(pageTexts(out("a - merged.pdf")), pageLabels({1, 2, 1, 2, 3, 1}));

  // destpageposfrom1 is qpdf's 1-based page of an outline's target: "a" starts at 1, "Report b" at
  // 3 after a's two pages, and "c" at 6.
  CommandResult j = runCommand({"qpdf", "--json=2", "--json-key=outlines", out("a - merged.pdf")});
  auto outlines = json::parse(j.out)["outlines"];
  ASSERT_EQ(outlines.size(), 3u) << j.out;
  EXPECT_EQ(outlines[0]["title"], "a");
  EXPECT_EQ(outlines[0]["destpageposfrom1"], 1);
  // The title drops the extension whatever its case: "Report b.PDF" becomes "Report b".
  EXPECT_EQ(outlines[1]["title"], "Report b");
  EXPECT_EQ(outlines[1]["destpageposfrom1"], 3);
  ASSERT_EQ(outlines[1]["kids"].size(), 2u);
  EXPECT_EQ(outlines[1]["kids"][0]["title"], "Chapter 1");
  // Lands on page 4 overall, the bookmarked input's second page, so destinations inside an input
  // are shifted by the two pages before it.
  EXPECT_EQ(outlines[1]["kids"][0]["kids"][0]["destpageposfrom1"], 4);
  EXPECT_EQ(outlines[2]["title"], "c");
  EXPECT_EQ(outlines[2]["destpageposfrom1"], 6);

  // The name is taken now: the next merge gets a numbered one, and the
  // first stays as it was.
  const std::string first = readFile(out("a - merged.pdf"));
  // Same first input name: the result takes a " (2)" suffix instead of overwriting.
  r = post("/api/merge", {{"a.pdf", makePDF(1)}, {"b.pdf", makePDF(1)}});
  EXPECT_EQ(r.files(), std::vector<std::string>{out("a - merged (2).pdf")});
  EXPECT_EQ(readFile(out("a - merged.pdf")), first);
  EXPECT_EQ(pageTexts(out("a - merged (2).pdf")), pageLabels({1, 1}));
}

// Non-ASCII text has to survive as upload names, as folder paths in form fields and the
// environment, and as bookmark titles.
TEST_F(ConvertTest, NamesBeyondAsciiInUploadsFoldersAndResults) {
  const std::string stem = "résumé 中文", folder = "sortie é 中文";
  // The folder is made beforehand and passed as outDir, replacing the test's default folder.
  ASSERT_TRUE(std::filesystem::create_directory(out(folder)));
  FormReply r = post("/api/merge", {{stem + ".pdf", makePDF(1)}, {"b.pdf", makePDF(2)}},
                     {{"outDir", out(folder)}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string merged = out(folder + "/" + stem + " - merged.pdf");
  EXPECT_EQ(r.files(), std::vector<std::string>{merged});
  EXPECT_EQ(r.body["dir"], out(folder));
  EXPECT_EQ(pageTexts(merged), pageLabels({1, 1, 2}));
  CommandResult j = runCommand({"qpdf", "--json=2", "--json-key=outlines", merged});
  EXPECT_EQ(json::parse(j.out)["outlines"][0]["title"], stem);

  // A span of 1 writes one file per page into a sub-folder named after the input, and dir in the
  // reply points at that sub-folder.
  r = post("/api/split", {{stem + ".pdf", makePDF(2)}}, {{"outDir", out(folder)}, {"span", "1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sub = out(folder + "/" + stem + " - split");
  EXPECT_EQ(r.body["dir"], sub);
  EXPECT_EQ(r.files(), (std::vector<std::string>{sub + "/" + stem + " - page 1.pdf",
                                                 sub + "/" + stem + " - page 2.pdf"}));
  EXPECT_EQ(pageTexts(r.files().at(1)), pageLabels({2}));

  // The same folder as the default output folder, named by the environment.
  auto p = ServerProcess::start({{"VELLORA_OUT_DIR", out(folder)}});
  // A second server whose default output folder comes from VELLORA_OUT_DIR; with no outDir field,
  // compress writes there.
  r = postForm(*p, "/api/compress", {{stem + ".pdf", makePDF(1)}}, {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.files(), std::vector<std::string>{out(folder + "/" + stem + " - compressed.pdf")});
  EXPECT_EQ(qpdfCheckProblems(r.files().at(0)), "");

  const std::string in = folder + "/" + stem;
  // Folders are listed as well as files; the expected paths are in byte order.
  EXPECT_EQ(written(),
            (std::vector<std::string>{folder, in + " - compressed.pdf", in + " - merged.pdf",
                                      in + " - split", in + " - split/" + stem + " - page 1.pdf",
                                      in + " - split/" + stem + " - page 2.pdf"}));
}

// Each refusal must leave the output folder empty, wherever the bad input sits in the list.
TEST_F(ConvertTest, MergeRefusesWithoutWritingAnything) {
  struct Case {
    // Label printed with a failing case.
    const char* what;
    std::vector<Upload> files;
    std::string error;
  } cases[] = {
      {"one file", {{"a.pdf", makePDF(1)}}, "add at least two PDFs to merge"},
      {"protected",
       {{"a.pdf", makePDF(1)}, {"s.pdf", encryptedPDF(makePDF(1), "pw", "owner")}},
       "\"s.pdf\" is password-protected. Remove the password in your PDF reader and try again"},
      {"damaged",
       {{"x.pdf", "not a pdf at all"}, {"a.pdf", makePDF(1)}},
       "\"x.pdf\" is damaged or uses features Vellora can't process (the file's structure is "
       "broken)"},
      {"no pages",
       {{"a.pdf", makePDF(1)}, {"empty.pdf", noPagesPDF()}},
       "\"empty.pdf\" has no pages"},
  };
  for (const auto& c : cases) {
    FormReply r = post("/api/merge", c.files);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(written().empty()) << c.what;
  }
}

// Inputs read only with losses still merge, and each one's warning follows the count after a
// middle dot, the warnings separated by semicolons.
TEST_F(ConvertTest, RepairWarningsEndTheNote) {
  FormReply r = post(
      "/api/merge",
      {{"ok.pdf", makePDF(1)}, {"x.pdf", brokenAttachmentPDF()}, {"m.pdf", brokenMetadataPDF()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["note"],
            "3 files merged \u00b7 x.pdf: embedded attachments couldn't be carried over; m.pdf: "
            "attachments, document metadata and accessibility tags couldn't be carried over");
  EXPECT_EQ(qpdfCheckProblems(out("ok - merged.pdf")), "");
  // ok.pdf gives page 1, and the two repaired inputs give pages 1 and 2 each.
  EXPECT_EQ(pageTexts(out("ok - merged.pdf")), pageLabels({1, 1, 2, 1, 2}));
}

// Five pages in spans of two give chunks 1-2, 3-4 and 5: the last chunk holds the remainder, and a
// one-page chunk is named without a range.
TEST_F(ConvertTest, SplitEveryNPagesIntoASubFolder) {
  FormReply r = post("/api/split", {{"report.pdf", makePDF(5)}}, {{"span", "2"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sub = out("report - split");
  EXPECT_EQ(r.body["dir"], sub);
  EXPECT_EQ(r.body["note"], "3 file(s) created");
  EXPECT_EQ(r.files(), (std::vector<std::string>{sub + "/report - page 1-2.pdf",
                                                 sub + "/report - page 3-4.pdf",
                                                 sub + "/report - page 5.pdf"}));
  EXPECT_EQ(pageTexts(sub + "/report - page 3-4.pdf"), pageLabels({3, 4}));
  EXPECT_EQ(qpdfCheckProblems(sub + "/report - page 5.pdf"), "");

  // Chunks come in byte order of their names; a span that is no number
  // splits by one page; the sub-folder name is made free like a file name.
  r = post("/api/split", {{"report.pdf", makePDF(12)}}, {{"span", "abc"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // "report - split" exists from the first request, so the new folder takes a numbered name, as
  // merge does for files.
  EXPECT_EQ(r.body["dir"], out("report - split (2)"));
  std::vector<std::string> labels;
  for (const auto& f : r.files()) {
    // " - page " is 8 characters, so this keeps the label and extension, such as "10.pdf".
    labels.push_back(f.substr(f.rfind(" - page ") + 8));
  }
  // Byte order puts "10.pdf" to "12.pdf" before "2.pdf".
  EXPECT_EQ(labels,
            (std::vector<std::string>{"1.pdf", "10.pdf", "11.pdf", "12.pdf", "2.pdf", "3.pdf",
                                      "4.pdf", "5.pdf", "6.pdf", "7.pdf", "8.pdf", "9.pdf"}));

  // Two inputs: the reply names the output folder; a span past the end
  // gives one chunk named by the whole range.
  r = post("/api/split", {{"a.pdf", makePDF(7)}, {"b.pdf", makePDF(1)}}, {{"span", "50"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // With several inputs the reply's dir is the output folder itself, while each input still gets
  // its own sub-folder.
  EXPECT_EQ(r.body["dir"], out_.path());
  // A span of 50 over 7 pages is one chunk named 1-7; the one-page input's chunk is named "page
  // 1".
  EXPECT_EQ(r.files(), (std::vector<std::string>{out("a - split/a - page 1-7.pdf"),
                                                 out("b - split/b - page 1.pdf")}));
  EXPECT_EQ(r.body["note"], "2 file(s) created");
}

// Range mode writes one file straight into the output folder; the trimmed list " 1-3, 5 " appears
// in its name as "1-3_5".
TEST_F(ConvertTest, ExtractPages) {
  FormReply r =
      post("/api/split", {{"report.pdf", makePDF(6)}}, {{"mode", "range"}, {"pages", " 1-3, 5 "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.files(), std::vector<std::string>{out("report - pages 1-3_5.pdf")});
  EXPECT_EQ(r.body["dir"], out_.path());
  EXPECT_EQ(pageTexts(out("report - pages 1-3_5.pdf")), pageLabels({1, 2, 3, 5}));
  EXPECT_EQ(qpdfCheckProblems(out("report - pages 1-3_5.pdf")), "");

  struct Case {
    std::string pages, error;
  } cases[] = {
      {"", "enter the pages to extract, e.g. 1-3,5"},
      {"  ", "enter the pages to extract, e.g. 1-3,5"},
      {" abc ", "couldn't read page list \"abc\""},
      {"\u00a0\u2003", "enter the pages to extract, e.g. 1-3,5"},
      {"\u3000abc\u00a0", "couldn't read page list \"abc\""},
  };
  // Blank, unreadable and padded lists: no-break, em and ideographic spaces are trimmed like ASCII
  // ones, and the error echoes the trimmed text.
  for (const auto& c : cases) {
    r = post("/api/split", {{"report.pdf", makePDF(2)}}, {{"mode", "range"}, {"pages", c.pages}});
    EXPECT_EQ(r.error(), c.error) << c.pages;
  }
  // Only the first request's file remains, so none of the refusals wrote anything.
  EXPECT_EQ(written().size(), 1u);
}

// Page 9 exists in the ten-page input but not in the three-page one, so the second input fails
// after the first produced its file, and that file must be removed.
TEST_F(ConvertTest, ExtractThatSelectsNothingRollsBackEarlierInputs) {
  FormReply r = post("/api/split", {{"long.pdf", makePDF(10)}, {"short.pdf", makePDF(3)}},
                     {{"mode", "range"}, {"pages", "9"}});
  EXPECT_EQ(r.status, 400);
  // The error names the second input's output file.
  EXPECT_EQ(r.error(), "the converter produced an empty file for short - pages 9.pdf");
  EXPECT_TRUE(written().empty());

  // The same with chunks in sub-folders: the second input's folder cannot be
  // made after the first one's folder and chunks were published. Its name
  // cannot be cut to fit the file system: the part after its last dot, which
  // a cut keeps whole, is itself longer than any name.
  r = post("/api/split",
           {{"a.pdf", makePDF(3)}, {"x." + std::string(300, 'b') + ".pdf", makePDF(2)}});
  EXPECT_EQ(r.status, 400);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(r.error().rfind("couldn't save to ", 0), 0u) << r.error();
  EXPECT_TRUE(written().empty());
}

// The input's repeated content lets the result be under a quarter of the input's size.
TEST_F(ConvertTest, CompressMergesRepeatsAndNeverGrows) {
  const std::string dup = duplicatesPDF(8);
  FormReply r = post("/api/compress", {{"scan.pdf", dup}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string result = out("scan - compressed.pdf");
  EXPECT_EQ(r.files(), std::vector<std::string>{result});
  EXPECT_EQ(qpdfCheckProblems(result), "");
  const int64_t before = static_cast<int64_t>(dup.size());
  const int64_t after = static_cast<int64_t>(readFile(result).size());
  // after * 4 < before: the result is less than a quarter of the input.
  EXPECT_LT(after * 4, before);
  // Both sizes are between 1 KB and 1 MB: whole kilobytes, and the saving
  // in whole percent, each rounded half to even.
  std::smatch m;
  const std::string note = r.body["note"];
  ASSERT_TRUE(std::regex_match(note, m, std::regex(R"((\d+) KB → (\d+) KB \((\d+)% smaller\))")))
      << note;
  // llrint in the default rounding mode rounds half to even, as the note does: 2560 bytes is 2.5
  // KB and gives 2, and 3584 bytes is 3.5 KB and gives 4.
  EXPECT_EQ(std::stoll(m[1]), std::llrint(before / 1024.0)) << note;
  EXPECT_EQ(std::stoll(m[2]), std::llrint(after / 1024.0)) << note;
  // The percentage comes from the exact byte counts, not from the rounded kilobytes.
  EXPECT_EQ(std::stoll(m[3]), std::llrint(100.0 * double(before - after) / double(before))) << note;
  EXPECT_EQ(pageTexts(result), pageLabels({1, 2, 3, 4, 5, 6, 7, 8}));
  // The JPEG is still a JPEG.
  CommandResult images = runCommand({"pdfimages", "-list", result});
  // pdfimages -list prints each image's encoding, and "jpeg" there shows the image stream kept its
  // JPEG form.
  EXPECT_NE(images.out.find("jpeg"), std::string::npos) << images.out;

  // Compressing the result again gains nothing, so the input itself is
  // published under the compressed name.
  const std::string again = readFile(result);
  // The compressed bytes compressed again: the result is byte for byte the upload, named with a
  // second " - compressed".
  r = post("/api/compress", {{"scan - compressed.pdf", again}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readFile(out("scan - compressed - compressed.pdf")), again);
  EXPECT_NE(r.body["note"].get<std::string>().find("(already well optimized)"), std::string::npos)
      << r.body["note"];
}

// The pictures field: "smaller" and "smallest" scale a 300 pixels-per-inch
// picture down, while a missing, empty or unknown value is the lossless
// compress; a file whose pictures cannot get lighter comes back as it was.
TEST_F(ConvertTest, CompressMakesPicturesLighterOnlyWhenAsked) {
  // A 1200 by 1200 grey JPEG drawn 288 points wide covers 4 inches, which is 300 pixels per inch.
  const std::string jpeg = jpegBytes(1200, 1200);
  const std::string scan = editedPDF(2, [&](QPDF& q) {
    for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
      QPDFObjectHandle img =
          streamWith(q, jpeg,
                     "<< /Type /XObject /Subtype /Image /Width 1200 /Height 1200 "
                     "/ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /DCTDecode >>");
      QPDFObjectHandle xo = QPDFObjectHandle::newDictionary();
      xo.replaceKey("/Im0", img);
      page.getObjectHandle().getKey("/Resources").replaceKey("/XObject", xo);
      // Draws the image at 4 by 4 inches; false appends this stream after the page's existing
      // contents.
      page.addPageContents(QPDFObjectHandle::newStream(&q, "q 288 0 0 288 72 300 cm /Im0 Do Q"),
                           false);
    }
  });
  // Reads the width column of pdfimages -list, the fourth after page, num and type, skipping the
  // two header lines.
  auto widths = [](const std::string& path) {
    std::vector<int> out;
    std::istringstream lines(runCommand({"pdfimages", "-list", path}).out);
    std::string line;
    for (int n = 0; std::getline(lines, line); ++n) {
      std::istringstream cols(line);
      std::string page, num, type;
      int w = 0;
      if (n >= 2 && cols >> page >> num >> type >> w) out.push_back(w);
    }
    return out;
  };
  FormReply keep = post("/api/compress", {{"keep.pdf", scan}});
  ASSERT_EQ(keep.status, 200) << keep.body;
  // Baseline from the field-less request that every lossless variant below must match.
  const std::string lossless = withoutID(readFile(keep.files().at(0)));
  EXPECT_EQ(widths(keep.files().at(0)), (std::vector<int>{1200, 1200}));
  // Values match case-sensitively: "Smaller" counts as unknown and gets the lossless result.
  for (const char* value : {"", "keep", "Smaller", "bogus"}) {
    SCOPED_TRACE(value);
    FormReply r = post("/api/compress", {{"same.pdf", scan}}, {{"pictures", value}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(withoutID(readFile(r.files().at(0))), lossless);
    EXPECT_EQ(r.body["note"], keep.body["note"]);
  }
  struct Case {
    const char* value;
    int width;
  } cases[] = {{"smaller", 600}, {"smallest", 384}};
  // "smaller" takes 300 ppi to 150, so 600 pixels over 4 inches; "smallest" gives 384 pixels,
  // which is 96 ppi.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FormReply r = post("/api/compress", {{std::string(c.value) + ".pdf", scan}},
                       {{"pictures", c.value}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string result = r.files().at(0);
    EXPECT_EQ(result, out(std::string(c.value) + " - compressed.pdf"));
    EXPECT_EQ(qpdfCheckProblems(result), "");
    EXPECT_EQ(widths(result), (std::vector<int>{c.width, c.width}));
    EXPECT_EQ(pageTexts(result), pageLabels({1, 2}));
    const int64_t before = static_cast<int64_t>(scan.size());
    const int64_t after = static_cast<int64_t>(readFile(result).size());
    std::smatch m;
    const std::string note = r.body["note"];
    ASSERT_TRUE(std::regex_match(note, m, std::regex(R"((\d+) KB → (\d+) KB \((\d+)% smaller\))")))
        << note;
    EXPECT_EQ(std::stoll(m[2]), std::llrint(after / 1024.0)) << note;
    EXPECT_EQ(std::stoll(m[3]), std::llrint(100.0 * double(before - after) / double(before)))
        << note;

    // Again: nothing gets lighter, so the input is published as it came.
    const std::string again = readFile(result);
    // An already scaled result asked to scale again gains nothing and is published unchanged.
    r = post("/api/compress", {{"again.pdf", again}}, {{"pictures", c.value}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(readFile(r.files().at(0)), again);
    EXPECT_NE(r.body["note"].get<std::string>().find("(already well optimized)"),
              std::string::npos)
        << r.body["note"];
  }
}

// Organize: one PDF of the plan's pages, named for the first input; a plan
// that cannot be read is refused before any input is, and a page past an
// input's end after the intake check; nothing is written either way.
TEST_F(ConvertTest, OrganizeWritesThePlansPagesOrRefusesThePlan) {
  const std::vector<Upload> files = {{"first.pdf", makePDF(3)}, {"second.pdf", makePDF(5)}};
  // Each entry names a 0-based input and a 1-based page; a page may appear twice, and turn adds to
  // its rotation, so -90 is stored as 270.
  FormReply r = post("/api/organize", files,
                     {{"plan", R"([{"file":1,"page":5},{"file":0,"page":2,"turn":-90},)"
                               R"({"file":1,"page":5,"turn":180}])"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string result = out("first - organized.pdf");
  EXPECT_EQ(r.files(), std::vector<std::string>{result});
  EXPECT_EQ(r.body["note"], "3 pages");
  EXPECT_EQ(qpdfCheckProblems(result), "");
  EXPECT_EQ(pageTexts(result), pageLabels({5, 2, 5}));
  EXPECT_EQ(pageRotations(result), (std::vector<int>{0, 270, 180}));
  // Removed so that written() is empty before the refusal cases.
  std::remove(result.c_str());

  // 100001 entries, each naming a page that exists, so only the plan's length can be refused.
  const std::string many = [] {
    std::string p = "[";
    for (int i = 0; i < 100001; ++i) p += std::string(i ? "," : "") + R"({"file":0,"page":1})";
    return p + "]";
  }();
  const char* unread = "couldn't read the page order";
  struct Case {
    std::string plan;
    std::string error;
  } cases[] = {
      {"", unread},
      {"[{\"file\":0", unread},
      {"{}", unread},
      {"[]", unread},
      {many, unread},
      {R"([{"file":0}])", unread},
      {R"([{"page":1}])", unread},
      {R"([{"file":2,"page":1}])", unread},
      {R"([{"file":-1,"page":1}])", unread},
      {R"([{"file":0,"page":0}])", unread},
      {R"([{"file":0,"page":1.5}])", unread},
      {R"([{"file":"0","page":1}])", unread},
      {R"([{"file":0,"page":1,"turn":45}])", unread},
      {R"([{"file":0,"page":1,"turn":"90"}])", unread},
      {R"([[0,1]])", unread},
      {R"([{"file":0,"page":1},{"file":1,"page":6}])", "\"second.pdf\" has no page 6"},
  };
  // Every malformed plan, empty and out-of-range input indexes included, gets the same message;
  // only a readable plan naming a page past an input's end names the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan.substr(0, 60));
    r = post("/api/organize", files, {{"plan", c.plan}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error"], c.error);
    EXPECT_TRUE(written().empty());
  }
  // The plan is read before the inputs: a damaged upload does not hide it.
  r = post("/api/organize", {{"bad.pdf", "not a pdf"}}, {{"plan", "[]"}});
  // An empty plan with a damaged upload still gives the plan error, because the plan is read
  // first.
  EXPECT_EQ(r.body["error"], unread);
}

// An input that qpdf had to repair to read comes back sound, even when the
// sound rewrite is larger than the input.
TEST_F(ConvertTest, CompressAndRotateGiveSoundFilesForRepairedInputs) {
  // Damage done to an already compressed file, whose rewrite gains nothing:
  // compress used to publish such an input as it was.
  FormReply first = post("/api/compress", {{"base.pdf", makePDF(2)}});
  ASSERT_EQ(first.status, 200) << first.body;
  // The result of compress, so a further rewrite of it gains nothing; the file is removed to keep
  // the folder clean.
  const std::string compact = readFile(first.files().at(0));
  std::remove(first.files().at(0).c_str());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"stream.pdf", brokenStreamEndPDF(compact)}, {"header.pdf", headerlessPDF(compact)}};
  // Both routes must give files qpdf --check accepts with the pages intact, even when the damaged
  // input is the smaller file.
  for (const char* route : {"/api/compress", "/api/rotate"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.name);
      FormReply r = post(route, {{c.name, c.bytes}});
      ASSERT_EQ(r.status, 200) << r.body;
      const std::string result = r.files().at(0);
      EXPECT_EQ(qpdfCheckProblems(result), "");
      EXPECT_EQ(pageTexts(result), pageLabels({1, 2}));
      if (std::string(route) == "/api/compress") {
        const size_t before = c.bytes.size(), after = readFile(result).size();
        // The sound rewrite is published even though it is at least as large as the damaged input.
        EXPECT_GE(after, before);
        // Both files are under a kilobyte, so the note gives whole bytes.
        ASSERT_LT(after, 1024u);
        EXPECT_EQ(r.body["note"], std::to_string(before) + " B → " + std::to_string(after) +
                                      " B (already well optimized)");
      }
      std::remove(result.c_str());
    }
  }
}

// Split is checked too: a locked second input refuses the whole request, leaving nothing from the
// first.
TEST_F(ConvertTest, CompressAndRotateRefuseProtectedFilesAndWriteNothing) {
  const std::string locked = encryptedPDF(makePDF(2), "pw", "owner");
  for (const char* route : {"/api/compress", "/api/rotate", "/api/split"}) {
    FormReply r = post(route, {{"a.pdf", makePDF(1)}, {"locked.pdf", locked}});
    EXPECT_EQ(r.error(),
              "\"locked.pdf\" is password-protected. Remove the password in your PDF reader and "
              "try again")
        << route;
    EXPECT_TRUE(written().empty()) << route;
  }
}

// A non-number angle becomes 90, 45 is turned as 90, -90 is stored as 270, and 450 is kept in the
// note but turns by 90; "12" on ten pages selects nothing, "0-2" selects pages 1 and 2, "l" the
// last page.
TEST_F(ConvertTest, RotateTurnsSelectedPagesByTheSettledAngle) {
  struct Case {
    std::string degrees, pages, note;
    std::vector<int> rot;
  } cases[] = {
      {"180", "", "rotated 180°", {180, 180, 180, 180, 180, 180, 180, 180, 180, 180}},
      {"90", "2, 4-6", "rotated 90°", {0, 90, 0, 90, 90, 90, 0, 0, 0, 0}},
      {"abc", "12", "rotated 90°", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"45", "0-2", "rotated 90°", {90, 90, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"-90", "l", "rotated -90°", {0, 0, 0, 0, 0, 0, 0, 0, 0, 270}},
      {"450", "odd", "rotated 450°", {90, 0, 90, 0, 90, 0, 90, 0, 90, 0}},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    FormReply r = post("/api/rotate", {{"doc.pdf", makePDF(10)}},
                       {{"degrees", c.degrees}, {"pages", c.pages}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body["note"], c.note) << c.degrees;
    std::string result = r.files().at(0);
    EXPECT_EQ(qpdfCheckProblems(result), "");
    EXPECT_EQ(pageRotations(result), c.rot) << c.degrees << " " << c.pages;
    EXPECT_EQ(pageTexts(result), pageLabels({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Removed so the next case's output is not left in the folder alongside it.
    std::remove(result.c_str());
  }

  // An inherited rotation counts: 90 from the page tree plus 270 is 0.
  FormReply r = post("/api/rotate",
                     {{"turned.pdf", editedPDF(2,
                                               [](QPDF& q) {
                                                 q.getRoot().getKey("/Pages").replaceKey(
                                                     "/Rotate", QPDFObjectHandle::newInteger(90));
                                               })}},
                     {{"degrees", "270"}, {"pages", "1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Page 1 has the inherited 90 plus 270, which is 360 and is written as 0; page 2 keeps the
  // inherited 90.
  EXPECT_EQ(pageRotations(out("turned - rotated.pdf")), (std::vector<int>{0, 90}));
}

TEST_F(ConvertTest, RotateReadsThePageListBeforeAnyInput) {
  // The bad page list is reported even though the only upload is not a PDF.
  FormReply r = post("/api/rotate", {{"x.pdf", "not a pdf"}}, {{"pages", " x "}});
  EXPECT_EQ(r.error(), "couldn't read page list \"x\"");
  // Without a page list, the damaged third input fails the request, and the two good ones leave
  // nothing behind.
  r = post("/api/rotate", {{"a.pdf", makePDF(1)}, {"b.pdf", makePDF(1)}, {"x.pdf", "nope"}});
  EXPECT_EQ(r.error().rfind("\"x.pdf\" is damaged", 0), 0u) << r.error();
  EXPECT_TRUE(written().empty());
}

}  // namespace
}  // namespace vellora::test
