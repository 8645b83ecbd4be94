#include "pdf/repair.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "pdf/check.h"
#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

TEST(ShortErr, KeepsAShortTailOrCutsAt160Bytes) {
  std::string noColon(200, 'x');
  std::string leading = ": " + std::string(20, 'y');
  std::string tail157(157, 't'), tail158(158, 't');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a: b: c", "c"},
      {noColon, std::string(160, 'x') + "\u2026"},
      {leading, leading},
      {"head: " + tail157, tail157},
      {"head: " + tail158, ("head: " + tail158).substr(0, 160) + "\u2026"},
      {"ab: " + std::string(150, 'z'), std::string(150, 'z')},
      {"short: ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shortErr(Error(c.in)), c.want) << c.in;
}

TEST(WithFixes, AppendsWarningsAfterADot) {
  EXPECT_EQ(withFixes("2 files merged", {}), "2 files merged");
  EXPECT_EQ(withFixes("2 files merged",
                      {"a.pdf: x couldn't be carried over", "b.pdf: y couldn't be carried over"}),
            "2 files merged \u00b7 a.pdf: x couldn't be carried over; "
            "b.pdf: y couldn't be carried over");
}

// `pdf` with `from` replaced by `to`, which has the same length, so that no
// offset moves.
std::string swapped(std::string pdf, const std::string& from, const std::string& to) {
  size_t at = pdf.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(from.size(), to.size());
  if (at != std::string::npos) pdf.replace(at, from.size(), to);
  return pdf;
}

// The saved upload, its sent name and what the intake check must make of it.
struct Intake {
  const char* name;
  std::string bytes;
  std::string warning;  // "" when nothing needed repair
  std::string error;    // "" when the file is accepted
};

TEST(PreparePDF, AcceptsRepairsOrRefusesEachFile) {
  Intake cases[] = {
      {"plain.pdf", test::makePDF(2), "", ""},
      {"owner.pdf", test::encryptedPDF(test::makePDF(2), "", "owner"), "", ""},
      {"attach.pdf", test::brokenAttachmentPDF(),
       "attach.pdf: embedded attachments couldn't be carried over", ""},
      {"meta.pdf", test::brokenMetadataPDF(),
       "meta.pdf: attachments, document metadata and accessibility tags couldn't be carried over",
       ""},
      {"tags.pdf", test::brokenStructTreePDF(),
       "tags.pdf: attachments, document metadata and accessibility tags couldn't be carried over",
       ""},
      {"secret.pdf", test::encryptedPDF(test::makePDF(1), "user", "owner"), "",
       "\"secret.pdf\" is password-protected. Remove the password in your PDF reader and try "
       "again"},
      {"x.pdf", "just some text\n", "",
       "\"x.pdf\" is damaged or uses features Vellora can't process (the file's structure is "
       "broken)"},
      {"tree.pdf", test::noPageTreePDF(), "",
       "\"tree.pdf\" is damaged or uses features Vellora can't process (its page list is "
       "missing)"},
      // A sound file without a page is not damaged.
      {"empty.pdf", test::noPagesPDF(), "", "\"empty.pdf\" has no pages"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir / "000.pdf";
    test::writeFile(path, c.bytes);
    ConvContext ctx = ConvContext::unbounded();
    std::string warning = "stale";
    Error err = preparePDF(ctx, path, c.name, &warning);
    EXPECT_EQ(err.message(), c.error) << c.name;
    // No repair copy outlives its attempt.
    EXPECT_EQ(test::listFiles(dir.path()), std::vector<std::string>{"000.pdf"}) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(test::readFile(path), c.bytes) << c.name << " was changed";
      continue;
    }
    EXPECT_EQ(warning, c.warning) << c.name;
    // A rescued file is replaced in place by a copy that passes.
    EXPECT_EQ(test::readFile(path) == c.bytes, c.warning.empty()) << c.name;
    EXPECT_FALSE(validatePDF(path, conf(), ctx)) << c.name;
  }
}

TEST(PreparePDF, RepairDropsOnlyTheLevelsEntries) {
  TempDir dir;
  // Level 1 rescues the attachment but must leave metadata and tags alone.
  std::string bytes = test::editedPDF(2, [](QPDF& q) {
    test::addBrokenAttachment(q);
    q.getRoot().replaceKey("/MarkInfo", QPDFObjectHandle::parse("<< /Marked true >>"));
    q.getRoot().replaceKey("/Lang", QPDFObjectHandle::newString("en"));
    QPDFObjectHandle first = q.getAllPages()[0];
    first.replaceKey("/StructParents", QPDFObjectHandle::newInteger(0));
  });
  std::string path = dir / "000.pdf";
  test::writeFile(path, bytes);
  ConvContext ctx = ConvContext::unbounded();
  std::string warning;
  ASSERT_FALSE(preparePDF(ctx, path, "a.pdf", &warning));
  EXPECT_EQ(warning, "a.pdf: embedded attachments couldn't be carried over");
  QPDF q;
  q.processFile(path.c_str());
  EXPECT_FALSE(q.getRoot().hasKey("/Names"));
  EXPECT_TRUE(q.getRoot().hasKey("/MarkInfo"));
  EXPECT_TRUE(q.getRoot().hasKey("/Lang"));
  QPDFObjectHandle first = q.getAllPages()[0];
  EXPECT_TRUE(first.hasKey("/StructParents"));
}

TEST(PreparePDFs, CollectsWarningsAndStopsAtTheFirstFailure) {
  TempDir dir;
  std::vector<std::string> paths = {dir / "000.pdf", dir / "001.pdf", dir / "002.pdf"};
  ConvContext ctx = ConvContext::unbounded();
  std::vector<std::string> warnings;

  test::writeFile(paths[0], test::brokenMetadataPDF());
  test::writeFile(paths[1], test::makePDF(1));
  test::writeFile(paths[2], test::brokenAttachmentPDF());
  ASSERT_FALSE(preparePDFs(ctx, paths, {"m.pdf", "ok.pdf", "a.pdf"}, &warnings));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "m.pdf: attachments, document metadata and accessibility tags "
                          "couldn't be carried over",
                          "a.pdf: embedded attachments couldn't be carried over"}));

  // The first file is beyond repair: the others are not even looked at, so
  // the broken third one stays as it was.
  std::string broken = test::brokenAttachmentPDF();
  test::writeFile(paths[0], "%PDF-1.7\nnothing else\n");
  test::writeFile(paths[2], broken);
  Error err = preparePDFs(ctx, paths, {"bad.pdf", "ok.pdf", "a.pdf"}, &warnings);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("\"bad.pdf\" is damaged", 0), 0u) << err.message();
  EXPECT_EQ(test::readFile(paths[2]), broken);
}

TEST(PreparePDFs, KeepsTheDocumentsOfFilesThatPassedAsTheyCame) {
  TempDir dir;
  std::vector<std::string> paths = {dir / "000.pdf", dir / "001.pdf"};
  test::writeFile(paths[0], test::makePDF(3));
  test::writeFile(paths[1], test::brokenMetadataPDF());
  ConvContext ctx = ConvContext::unbounded();
  std::vector<std::string> warnings;
  std::vector<CheckedPDF> kept(2);
  PrepareOptions options;
  options.kept = {&kept[0], &kept[1]};
  ASSERT_FALSE(preparePDFs(ctx, paths, {"ok.pdf", "m.pdf"}, &warnings, options));
  // The repaired file was replaced: what the check read of it is gone.
  EXPECT_TRUE(kept[1].empty());
  std::unique_ptr<QPDF> doc = kept[0].take();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->getAllPages().size(), 3u);
  EXPECT_TRUE(kept[0].empty());
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(PreparePDF, ReportsAStoppedConversionAsSuch) {
  TempDir dir;
  test::writeFile(dir / "000.pdf", test::makePDF(1));
  ConvContext ctx(ConvContext::Clock::now() - std::chrono::seconds(1));
  std::string warning;
  Error err = preparePDF(ctx, dir / "000.pdf", "a.pdf", &warning);
  EXPECT_EQ(err.kind(), ErrorKind::kDeadline);
  EXPECT_EQ(err.message(), "the conversion took too long and was stopped");
}

// Real errors of broken files made here, and the cause that the "damaged"
// message names for each: the library's common structural errors in plain
// words, any other error in its own.
TEST(DamageCause, NamesCommonStructuralFaultsPlainly) {
  const std::string plain = test::makePDF(2);
  const std::string lost = "unable to find trailer dictionary while recovering damaged file";
  const std::string noRoot = "unable to find /Root dictionary";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // the validation's error
    std::string cause;
  } cases[] = {
      {"not a PDF", "just some text\n", lost, "the file's structure is broken"},
      {"cut short", plain.substr(0, plain.size() / 2), lost, "the file's structure is broken"},
      {"no catalogue", swapped(plain, "/Root 1 0 R", "/Root 9 0 R"), noRoot,
       "the file's structure is broken"},
      {"catalogue not a dictionary",
       swapped(plain, "<< /Pages 2 0 R /Type /Catalog >>", "[  /Pages 2 0 R /Type /Catalog  ]"),
       noRoot, "the file's structure is broken"},
      {"page tree loops",
       test::editedPDF(2,
                       [](QPDF& q) {
                         QPDFObjectHandle tree = q.getRoot().getKey("/Pages");
                         QPDFObjectHandle inner = q.makeIndirectObject(
                             QPDFObjectHandle::parse("<< /Type /Pages /Count 1 >>"));
                         inner.replaceKey("/Kids", QPDFObjectHandle::newArray({tree}));
                         inner.replaceKey("/Parent", tree);
                         tree.getKey("/Kids").appendItem(inner);
                       }),
       "Loop detected in /Pages structure (getAllPages)", "its page list loops"},
      {"no page tree", test::noPageTreePDF(), "the document has no page tree",
       "its page list is missing"},
      // The library takes whatever the page tree lists for pages.
      {"pages missing", swapped(plain, "/Kids [ 3 0 R 4 0 R ]", "/Kids [ 3 0 R 9 0 R ]"),
       "page 2 is not a page", "its page list is broken"},
      {"pages of the wrong type", swapped(plain, "/Kids [ 3 0 R 4 0 R ]", "/Kids [ 3 0 R (4 0) ]"),
       "page 2 is not a page", "its page list is broken"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "in.pdf";
    test::writeFile(path, c.bytes);
    ConvContext ctx = ConvContext::unbounded();
    Error err = validatePDF(path, conf(), ctx);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(damageCause(err), c.cause);
  }
  // Other errors keep the library's words, shortened as shortErr does.
  EXPECT_EQ(damageCause(Error("object 7 0: some other fault")), "some other fault");
  EXPECT_EQ(damageCause(Error("the embedded files are broken")), "the embedded files are broken");
}

}  // namespace
}  // namespace vellora
