// What the edge gives every operation of the layer: exceptions become
// Error values, an ended context stops the work and leaves no file, and a
// rewritten document carries nothing its trailer only dragged along.
#include "pdf/qpdf_edge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <qpdf/QPDFExc.hh>
#include <stdexcept>

#include "pdf/check.h"
#include "pdf/merge.h"
#include "pdf/optimize.h"
#include "pdf/rotate.h"
#include "pdf/split.h"
#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

ConvContext expired() { return ConvContext(ConvContext::Clock::now() - std::chrono::seconds(1)); }

TEST(Guarded, TurnsEachExceptionIntoTheErrorTheUserReads) {
  struct Case {
    const char* what;
    std::function<void()> body;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"our own error", [] { abortWith(Error("page 9 is not a page", ErrorKind::kNoPages)); },
       ErrorKind::kNoPages, "page 9 is not a page"},
      {"an ended context", [] { stopIfEnded(expired()); }, ErrorKind::kDeadline,
       "the conversion took too long and was stopped"},
      {"a password",
       [] { throw QPDFExc(qpdf_e_password, "/tmp/work/000.pdf", "", 0, "invalid password"); },
       ErrorKind::kPassword,
       "the PDF is password-protected. Remove the password in your PDF reader and try again"},
      // The library's text without the workspace path it starts with.
      {"damage",
       [] {
         throw QPDFExc(qpdf_e_damaged_pdf, "/tmp/work/000.pdf", "object 3 0", 120, "bad dict");
       },
       ErrorKind::kPlain, "bad dict"},
      {"no memory", [] { throw std::bad_alloc(); }, ErrorKind::kPlain,
       "not enough memory to process the PDF"},
      {"a standard library failure", [] { throw std::length_error("basic_string::_M_create"); },
       ErrorKind::kPlain, "basic_string::_M_create"},
  };
  EXPECT_FALSE(guarded([] {}));
  for (const auto& c : cases) {
    Error err = guarded(c.body);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.kind(), c.kind) << c.what;
    EXPECT_EQ(err.message(), c.message) << c.what;
  }
}

TEST(Deadline, StopsEveryOperationAndLeavesNoFile) {
  TempDir dir;
  std::string in = dir / "in.pdf";
  test::writeFile(in, test::makePDF(4));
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
  EXPECT_EQ(test::listFiles(dir.path()), std::vector<std::string>{"in.pdf"});

  // A write stopped part way leaves nothing behind either: the context ends
  // at its last check of a whole merge, and at points before it, the last of
  // which fall in the writing.
  std::string big = dir / "big.pdf";
  test::writeFile(big, test::duplicatesPDF(30));
  ConvContext counting = ConvContext::unbounded();
  ASSERT_FALSE(mergePDFs({big, big}, {"a", "b"}, out, conf(), counting));
  ASSERT_TRUE(test::exists(out));
  std::remove(out.c_str());
  const int64_t total = counting.checks();
  ASSERT_GT(total, 4);
  for (int64_t n : {total - 1, total - 2, total / 2, int64_t{1}}) {
    ConvContext ends = ConvContext::endingAfterChecks(n);
    Error err = mergePDFs({big, big}, {"a", "b"}, out, conf(), ends);
    EXPECT_EQ(err.kind(), ErrorKind::kDeadline) << n << " of " << total << ": " << err.message();
    EXPECT_FALSE(test::exists(out)) << n << " of " << total;
  }
}

// Whether the document at `path` holds a stream whose data is `data`.
bool holdsStream(const std::string& path, const std::string& data) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(path.c_str());
  for (auto& o : q.getAllObjects()) {
    if (!o.isStream()) continue;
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
    InputState state = c.state == InputState::kSound ? InputState::kRepaired : InputState::kSound;
    ASSERT_FALSE(optimizePDF(in, opt, conf(), ctx, &state));
    EXPECT_EQ(state, c.state);
    ASSERT_FALSE(rotatePDF(in, rot, 90, {}, conf(), ctx));
    for (const std::string& out : {opt, rot}) {
      EXPECT_EQ(test::qpdfCheckProblems(out), "");
      EXPECT_EQ(test::pageTexts(out), test::pageLabels({1, 2})) << out;
      EXPECT_FALSE(holdsStream(out, test::kStrayData)) << out;
    }
    EXPECT_EQ(test::pageRotations(rot), (std::vector<int>{90, 90}));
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
    ASSERT_FALSE(std::string(tool) == "rotate"
                     ? rotatePDF(dir / "in.pdf", out, 90, {"1"}, conf(), ctx)
                     : optimizePDF(dir / "in.pdf", out, conf(), ctx));
    EXPECT_EQ(test::qpdfCheckProblems(out), "");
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
    QPDFObjectHandle dests = q.getRoot().getKey("/Names").getKey("/Dests").getKey("/Names");
    ASSERT_TRUE(dests.isArray());
    EXPECT_EQ(dests.getArrayItem(0).getUTF8Value(), "intro");
    EXPECT_EQ(dests.getArrayItem(1).getArrayItem(0).getObjGen(), q.getAllPages()[1].getObjGen());
  }
}

}  // namespace
}  // namespace vellora
