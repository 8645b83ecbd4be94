#include "pdf/check.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <functional>
#include <random>
#include <regex>

#include "allocation_count.h"
#include "pdf_fixtures.h"
#include "test_util.h"

namespace vellora {
namespace {

using test::TempDir;

QPDFObjectHandle dict(const char* text) { return QPDFObjectHandle::parse(text); }

// makePDF(2) with each optional part that the check walks, every one in its
// proper form: attachments in a name tree of two levels and as associated
// files, a script, metadata, a structure tree with a parent tree, and the
// catalogue's and the first page's other optional entries.
std::string optionalPartsPDF() {
  return test::editedPDF(2, [](QPDF& q) {
    QPDFObjectHandle root = q.getRoot();
    QPDFObjectHandle page = q.getAllPages()[0];
    QPDFObjectHandle fileSpec = dict("<< /Type /Filespec /F (a.txt) /EF << >> >>");
    fileSpec.getKey("/EF").replaceKey("/F", QPDFObjectHandle::newStream(&q, "attached text"));
    QPDFObjectHandle leaf = dict("<< /Names [ (a.txt) null ] >>");
    leaf.getKey("/Names").setArrayItem(1, fileSpec);
    QPDFObjectHandle files = dict("<< /Kids [ ] >>");
    files.getKey("/Kids").appendItem(q.makeIndirectObject(leaf));
    QPDFObjectHandle action = dict("<< /S /JavaScript >>");
    action.replaceKey("/JS", QPDFObjectHandle::newStream(&q, "app.alert('hello');"));
    QPDFObjectHandle scripts = dict("<< /Names [ (hello) null ] >>");
    scripts.getKey("/Names").setArrayItem(1, action);
    QPDFObjectHandle names = QPDFObjectHandle::newDictionary();
    names.replaceKey("/EmbeddedFiles", q.makeIndirectObject(files));
    names.replaceKey("/JavaScript", q.makeIndirectObject(scripts));
    root.replaceKey("/Names", names);
    root.replaceKey("/AF", QPDFObjectHandle::newArray({fileSpec}));
    root.replaceKey("/Metadata", QPDFObjectHandle::newStream(&q, "<x:xmpmeta/>"));
    QPDFObjectHandle tree = q.makeIndirectObject(
        dict("<< /Type /StructTreeRoot /RoleMap << >> /ParentTree << /Kids [ << /Nums [ 0 null ] "
             ">> ] >> /K [ << /S /Document /K [ 0 << /Type /MCR /MCID 1 >> ] >> ] >>"));
    root.replaceKey("/StructTreeRoot", tree);
    root.replaceKey("/MarkInfo", dict("<< /Marked true >>"));
    root.replaceKey("/OpenAction",
                    QPDFObjectHandle::newArray({page, QPDFObjectHandle::newName("/Fit")}));
    root.replaceKey("/AA", dict("<< >>"));
    root.replaceKey("/PieceInfo", dict("<< >>"));
    page.replaceKey("/AF", QPDFObjectHandle::newArray({fileSpec}));
    page.replaceKey("/Metadata", QPDFObjectHandle::newStream(&q, "<x:xmpmeta/>"));
    page.replaceKey("/PieceInfo", dict("<< >>"));
    page.replaceKey("/StructParents", QPDFObjectHandle::newInteger(0));
  });
}

// Five pages, the middle three under a page-tree node of their own that
// gives them their resources and shares one content stream among them.
std::string nestedPageTreePDF() {
  return test::editedPDF(5, [](QPDF& q) {
    std::vector<QPDFObjectHandle> pages = q.getAllPages();
    QPDFObjectHandle top = q.getRoot().getKey("/Pages");
    QPDFObjectHandle node = q.makeIndirectObject(dict("<< /Type /Pages /Count 3 >>"));
    node.replaceKey("/Parent", top);
    node.replaceKey("/Resources", pages[1].getKey("/Resources"));
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    for (int i = 1; i <= 3; ++i) {
      pages[i].replaceKey("/Parent", node);
      pages[i].removeKey("/Resources");
      pages[i].replaceKey("/Contents", pages[1].getKey("/Contents"));
      kids.appendItem(pages[i]);
    }
    node.replaceKey("/Kids", kids);
    QPDFObjectHandle topKids = QPDFObjectHandle::newArray();
    topKids.appendItem(pages[0]);
    topKids.appendItem(node);
    topKids.appendItem(pages[4]);
    top.replaceKey("/Kids", topKids);
    q.updateAllPagesCache();
  });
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
      {"every optional part", optionalPartsPDF(), 2},
      {"nested page tree", nestedPageTreePDF(), 5},
  };
  for (const auto& c : cases) {
    std::string path = dir / "in.pdf";
    test::writeFile(path, c.bytes);
    ConvContext ctx = ConvContext::unbounded();
    EXPECT_FALSE(validatePDF(path, conf(), ctx)) << c.name;
    int pages = 0;
    Error err = pdfPageCount(path, &pages);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(pages, c.pages) << c.name;
  }
}

// The check and the page count refuse alike, each file with the sentence
// that names its fault; a file that needs a password is refused in the
// words of the whole layer.
TEST(Validate, RefusesBrokenFiles) {
  TempDir dir;
  const std::string lost = "unable to find trailer dictionary while recovering damaged file";
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"user password", test::encryptedPDF(test::makePDF(1), "secret", "owner"),
       ErrorKind::kPassword,
       "the PDF is password-protected. Remove the password in your PDF reader and try again"},
      {"not a PDF", "hello, this is a text file\n", ErrorKind::kPlain, lost},
      {"cut short", test::makePDF(2).substr(0, 40), ErrorKind::kPlain, lost},
      {"no page tree", test::noPageTreePDF(), ErrorKind::kPlain, "the document has no page tree"},
      {"no pages", test::noPagesPDF(), ErrorKind::kNoPages, "the document has no pages"},
      {"broken attachment", test::brokenAttachmentPDF(), ErrorKind::kPlain,
       "the embedded files are broken"},
      {"broken metadata", test::brokenMetadataPDF(), ErrorKind::kPlain,
       "the document metadata is broken"},
      {"broken structure tree", test::brokenStructTreePDF(), ErrorKind::kPlain,
       "the structure tree is broken"},
      {"broken parent tree",
       test::editPDF(optionalPartsPDF(),
                     [](QPDF& q) {
                       q.getRoot()
                           .getKey("/StructTreeRoot")
                           .replaceKey("/ParentTree", dict("<< /Nums [ (zero) null ] >>"));
                     }),
       ErrorKind::kPlain, "the structure tree is broken"},
      {"broken script",
       test::editPDF(optionalPartsPDF(),
                     [](QPDF& q) {
                       q.getRoot()
                           .getKey("/Names")
                           .getKey("/JavaScript")
                           .getKey("/Names")
                           .getArrayItem(1)
                           .replaceKey("/JS", test::undecodableStream(q));
                     }),
       ErrorKind::kPlain, "the document's JavaScript is broken"},
      {"broken page metadata",
       test::editPDF(optionalPartsPDF(),
                     [](QPDF& q) {
                       QPDFObjectHandle page = q.getAllPages()[0];
                       page.replaceKey("/Metadata", test::undecodableStream(q));
                     }),
       ErrorKind::kPlain, "the page's metadata is broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "in.pdf";
    test::writeFile(path, c.bytes);
    ConvContext ctx = ConvContext::unbounded();
    Error err = validatePDF(path, conf(), ctx);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    EXPECT_EQ(err.message(), c.message);
    int pages = -1;
    err = pdfPageCount(path, &pages);
    EXPECT_EQ(err.kind(), c.kind) << err.message();
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(pages, 0);
  }
}

// Large documents are checked by two readings at once, each taking half of
// the pages; the fault reported must still be the one a reading in page
// order meets first. Six pages, the first carrying 5 MB of image data that
// no compressor shrinks, so the file is well past the size where the check
// splits.
TEST(Validate, LargeDocumentsReportTheFaultMetFirstInPageOrder) {
  auto large = [](const std::function<void(QPDF&)>& edit) {
    return test::editedPDF(6, [&](QPDF& q) {
      std::mt19937 gen(11);
      std::string noise(5 << 20, '\0');
      for (auto& c : noise) c = static_cast<char>(gen());
      QPDFObjectHandle image = QPDFObjectHandle::newStream(&q, noise);
      image.replaceDict(
          dict("<< /Type /XObject /Subtype /Image /Width 1024 /Height 1706 /ColorSpace /DeviceRGB "
               "/BitsPerComponent 8 >>"));
      QPDFObjectHandle first = q.getAllPages()[0];
      QPDFObjectHandle res = first.getKey("/Resources");
      res.replaceKey("/XObject", QPDFObjectHandle::newDictionary());
      res.getKey("/XObject").replaceKey("/Im0", image);
      edit(q);
    });
  };
  auto brokenPieceInfo = [](QPDF& q, int page) {
    QPDFObjectHandle p = q.getAllPages()[page - 1];
    p.replaceKey("/PieceInfo", QPDFObjectHandle::newInteger(1));
  };
  auto brokenMetadata = [](QPDF& q, int page) {
    QPDFObjectHandle p = q.getAllPages()[page - 1];
    p.replaceKey("/Metadata", test::undecodableStream(q));
  };
  struct Case {
    const char* name;
    std::function<void(QPDF&)> edit;
    std::string message;  // "" when the check passes
  } cases[] = {
      {"sound", [](QPDF&) {}, ""},
      {"fault in the second half", [&](QPDF& q) { brokenMetadata(q, 5); },
       "the page's metadata is broken"},
      {"faults in both halves",
       [&](QPDF& q) {
         brokenMetadata(q, 6);
         brokenPieceInfo(q, 2);
       },
       "the page's piece info is broken"},
      {"faults in the second half and the catalogue",
       [&](QPDF& q) {
         q.getRoot().replaceKey("/Metadata", test::undecodableStream(q));
         brokenMetadata(q, 4);
       },
       "the page's metadata is broken"},
      {"fault in the catalogue only",
       [&](QPDF& q) { q.getRoot().replaceKey("/Metadata", test::undecodableStream(q)); },
       "the document metadata is broken"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "in.pdf";
    test::writeFile(path, large(c.edit));
    ASSERT_GT(test::readFile(path).size(), 5u << 20);
    int pages = -1;
    Error err = pdfPageCount(path, &pages);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(pages, c.message.empty() ? 6 : 0);
  }
}

// The check of a result reads its pages one after another and forgets each
// once checked: a document ten times as long takes hardly more memory to
// check. (Reading them all at once took several kilobytes a page.)
TEST(Validate, ThePageCountForgetsThePagesItHasChecked) {
  TempDir dir;
  auto mostHeld = [&](int pages) {
    const std::string path = dir / "in.pdf";
    test::writeFile(path, test::makePDF(pages));
    tMostHeldBytes = tHeldBytes;
    const int64_t before = tHeldBytes;
    int counted = 0;
    EXPECT_FALSE(pdfPageCount(path, &counted));
    EXPECT_EQ(counted, pages);
    return tMostHeldBytes - before;
  };
  const int64_t small = mostHeld(300), large = mostHeld(3000);
  // About 1 KB a page is left of each checked page; reading them all kept
  // nearly 5.
  EXPECT_LT(large - small, 2700 * 2048)
      << small << " bytes for 300 pages, " << large << " for 3000";
}

}  // namespace
}  // namespace vellora
