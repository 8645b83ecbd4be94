/*
 * Tests the PDF writer on the embedded DejaVu Sans font. They check that widths are the font's own
 * advances and that the first recorded error stops all later work and writes no file. They also
 * check that every begun page survives output and that a sink gets each page when the next one
 * begins, using test helpers that read the written file back.
 */
#include "text/pdf_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "embedded.h"
#include "text/test_fonts.h"

namespace vellora {
namespace {

using namespace test;

// addFont keeps only a view of these bytes, so each test relies on the embedded file outliving its
// writer.
std::string_view dejavu() { return *embeddedFile("fonts/DejaVuSans.ttf"); }

TEST(PdfWriter, WidthsAreTheFontsAdvances) {
  PdfWriter w;
  w.addFont("f0", "", dejavu());
  w.addPage();
  w.setFont("f0", "", 10);
  // Points become millimetres at 25.4 mm per 72 points: 10 pt is 10 × 25.4 / 72 ≈ 3.528 mm.
  EXPECT_NEAR(w.fontSizeMm(), 10 * 25.4 / 72, 1e-9);
  // DejaVu Sans advances, in units of 2048 to the em: "a" 1255, space 651.
  EXPECT_NEAR(w.stringWidth("a"), 1255 * 1000.0 / 2048, 1e-9);
  // Advances add glyph by glyph: (2 × 1255 + 651) × 1000 / 2048 = 3161000 / 2048 ≈ 1543.46
  // thousandths of the size.
  EXPECT_NEAR(w.stringWidth("a a"), (2 * 1255 + 651) * 1000.0 / 2048, 1e-9);
  EXPECT_EQ(w.stringWidth(""), 0);
  EXPECT_FALSE(w.error());
}

TEST(PdfWriter, FirstErrorIsKeptAndNothingIsWritten) {
  struct Row {
    const char* name;
    std::function<void(PdfWriter&)> steps;
    std::string want;
  } rows[] = {
      {"undefined font",
       [](PdfWriter& w) {
         w.addPage();
         w.setFont("nope", "", 10);
       },
       "undefined font: nope"},
      {"text before the first page",
       [](PdfWriter& w) {
         w.addFont("f0", "", dejavu());
         w.setFont("f0", "", 10);
         w.text(20, 20, "x");
       },
       "text drawn before the first page"},
      {"text before a font",
       [](PdfWriter& w) {
         w.addPage();
         w.text(20, 20, "x");
       },
       "text drawn before a font was selected"},
      {"font data that is no font", [](PdfWriter& w) { w.addFont("f0", "", "not a font"); },
       "invalid stream operation"},
      {"a name used twice",
       [](PdfWriter& w) {
         w.addFont("f0", "", dejavu());
         w.addFont("f0", "", dejavu());
       },
       "font f0 is already defined"},
  };
  for (const Row& r : rows) {
    TempDir tmp;
    PdfWriter w;
    // Each row gets a fresh writer, so the message checked is the first error that row's steps
    // recorded.
    r.steps(w);
    EXPECT_EQ(w.error().message(), r.want) << r.name;
    // Later operations do nothing and keep the first error.
    w.setFont("other", "", 10);
    w.addPage();
    EXPECT_EQ(w.stringWidth("abc"), 0) << r.name;
    // output gives back the recorded error instead of writing, so the target path must not exist
    // afterwards.
    EXPECT_EQ(w.output(tmp / "out.pdf").message(), r.want) << r.name;
    EXPECT_FALSE(exists(tmp / "out.pdf")) << r.name;
  }
}

TEST(PdfWriter, EveryPageBegunIsKept) {
  // The drawing library drops an empty last page; this writer keeps it.
  for (int n : {1, 2, 3}) {
    TempDir tmp;
    PdfWriter w;
    w.addFont("f0", "", dejavu());
    w.addPage();
    w.setFont("f0", "", 11);
    w.text(20, 24, "first page");
    for (int i = 1; i < n; i++) w.addPage();
    ASSERT_FALSE(w.output(tmp / "out.pdf"));
    EXPECT_EQ(pdfPages(tmp / "out.pdf"), n);
    // Once output succeeds the document is closed, so a second output reports that rather than
    // writing again.
    EXPECT_EQ(w.output(tmp / "again.pdf").message(), "the document is already closed");
  }
}

TEST(PdfWriter, ASinkGetsEachPageAsItEnds) {
  std::string got;
  std::vector<size_t> afterPage;
  {
    // Every chunk is appended in order; an empty Error reports the write as done.
    PdfWriter w([&](const char* p, size_t n) {
      got.append(p, n);
      return Error();
    });
    w.addFont("f0", "", dejavu());
    w.setFont("f0", "", 11);
    for (int i = 0; i < 3; i++) {
      w.addPage();
      w.text(20, 24, "page " + std::to_string(i + 1));
      // Size after page i's text; page i has not ended yet, only the pages before it.
      afterPage.push_back(got.size());
    }
    ASSERT_FALSE(w.finish());
  }
  // Beginning page n + 1 ends page n, which reaches the sink there.
  EXPECT_LT(afterPage[0], afterPage[1]);
  EXPECT_LT(afterPage[1], afterPage[2]);
  EXPECT_LT(afterPage[2], got.size());  // the last page and the fonts at the end
  TempDir tmp;
  writeFile(tmp / "out.pdf", got);
  EXPECT_EQ(pdfPages(tmp / "out.pdf"), 3);
  EXPECT_EQ(pdfText(tmp / "out.pdf"), "page 1\npage 2\npage 3\n");
}

TEST(PdfWriter, TheSinksFirstErrorIsTheDocuments) {
  int calls = 0;
  size_t given = 0;
  {
    PdfWriter w([&](const char*, size_t n) {
      // The second chunk fails, and the count of 2 below shows the writer asked nothing more of
      // the sink.
      if (++calls == 2) return Error("write out.pdf: no space left on device");
      given += n;
      return Error();
    });
    w.addFont("f0", "", dejavu());
    w.setFont("f0", "", 11);
    for (int i = 0; i < 3; i++) {
      w.addPage();
      w.text(20, 24, "text");
    }
    EXPECT_EQ(w.finish().message(), "write out.pdf: no space left on device");
  }
  // Nothing more was asked of the sink after it failed.
  EXPECT_EQ(calls, 2);

  // A document dropped unfinished gives its sink nothing more.
  size_t before = 0, after = 0;
  {
    PdfWriter w([&](const char*, size_t n) {
      after += n;
      return Error();
    });
    w.addFont("f0", "", dejavu());
    w.addPage();
    w.setFont("f0", "", 11);
    w.text(20, 24, "text");
    w.addPage();
    // The second addPage ended the first page; dropping the writer unfinished must send nothing
    // beyond this.
    before = after;
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace vellora
