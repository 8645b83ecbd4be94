/*
 * Tests editing through PdfDoc: removes the catalogue's name tree from a file with a broken
 * attachment, checks lookups and page bounds, then writes it and confirms the result passes the
 * intake check without /Names.
 */
#include "pdf/document.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include "pdf/check.h"
#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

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
  // With /Names gone, looking up a missing entry returns an error.
  EXPECT_TRUE(cat.dict("/Nothing", &names));
  EXPECT_EQ(doc.pageCount(), 2);
  ASSERT_FALSE(doc.page(2, &page));
  EXPECT_TRUE(doc.page(3, &page));
  ASSERT_FALSE(writePDF(doc, dir / "out.pdf", conf(), ctx));
  // The input failed the check for its embedded files; without them it passes.
  EXPECT_FALSE(validatePDF(dir / "out.pdf", conf(), ctx));
  QPDF q;
  q.processFile((dir / "out.pdf").c_str());
  EXPECT_FALSE(q.getRoot().hasKey("/Names"));
}

}  // namespace
}  // namespace vellora
