// Small PDF fixtures for the PDF tool tests, each carrying one fault or one
// feature, built with qpdf's library (or its command-line tool for
// encryption) on top of test::makePDF.
#pragma once

#include <jpeglib.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace vellora::test {

// `base` changed by `edit` and written back without touching the stream
// data, so deliberately broken streams stay broken.
inline std::string editPDF(const std::string& base, const std::function<void(QPDF&)>& edit) {
  QPDF q;
  q.processMemoryFile("fixture", base.data(), base.size());
  edit(q);
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStaticID(true);
  w.setDecodeLevel(qpdf_dl_none);
  w.setCompressStreams(false);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// A stream of `q` holding `data` as it stands, with the entries of `dict`
// (PDF syntax, "<< ... >>") in its dictionary.
inline QPDFObjectHandle streamWith(QPDF& q, const std::string& data, const std::string& dict) {
  QPDFObjectHandle s = QPDFObjectHandle::newStream(&q, data);
  for (const auto& [k, v] : QPDFObjectHandle::parse(dict).getDictAsMap())
    s.getDict().replaceKey(k, v);
  return s;
}

// `pdf` without its /ID, which the writer makes anew for every write.
inline std::string withoutID(const std::string& pdf) {
  return std::regex_replace(pdf, std::regex("/ID ?\\[<[0-9a-f]+> ?<[0-9a-f]+>\\]"), "");
}

// makePDF(pages) changed by `edit`, as editPDF does.
inline std::string editedPDF(int pages, const std::function<void(QPDF&)>& edit) {
  return editPDF(makePDF(pages), edit);
}

// A stream that claims Flate compression but holds bytes no inflater takes.
inline QPDFObjectHandle undecodableStream(QPDF& q, const std::string& dict = "<< >>") {
  QPDFObjectHandle s = QPDFObjectHandle::newStream(&q, "this is certainly not zlib data");
  for (const auto& [k, v] : QPDFObjectHandle::parse(dict).getDictAsMap()) {
    s.getDict().replaceKey(k, v);
  }
  s.replaceStreamData("this is certainly not zlib data", QPDFObjectHandle::newName("/FlateDecode"),
                      QPDFObjectHandle::newNull());
  return s;  // newStream already made it an indirect object
}

// An attachment whose file data cannot be decoded: only dropping the
// embedded files rescues the document.
inline void addBrokenAttachment(QPDF& q) {
  QPDFObjectHandle ef = QPDFObjectHandle::parse("<< /F null >>");
  ef.replaceKey("/F", undecodableStream(q, "<< /Type /EmbeddedFile >>"));
  QPDFObjectHandle filespec = QPDFObjectHandle::parse("<< /Type /Filespec /F (a.txt) >>");
  filespec.replaceKey("/EF", ef);
  QPDFObjectHandle tree = QPDFObjectHandle::parse("<< /Names [ (a.txt) null ] >>");
  tree.getKey("/Names").setArrayItem(1, filespec);
  QPDFObjectHandle names = QPDFObjectHandle::newDictionary();
  names.replaceKey("/EmbeddedFiles", q.makeIndirectObject(tree));
  q.getRoot().replaceKey("/Names", names);
}

inline std::string brokenAttachmentPDF() { return editedPDF(2, addBrokenAttachment); }

// Document metadata that is a dictionary where a stream belongs: the first
// repair level keeps metadata, the second drops it.
inline std::string brokenMetadataPDF() {
  return editedPDF(2, [](QPDF& q) {
    q.getRoot().replaceKey(
        "/Metadata",
        q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Metadata /Subtype /XML >>")));
  });
}

// A structure tree whose kids are not structure elements.
inline std::string brokenStructTreePDF() {
  return editedPDF(2, [](QPDF& q) {
    q.getRoot().replaceKey(
        "/StructTreeRoot",
        q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /StructTreeRoot /K (oops) >>")));
    q.getRoot().replaceKey("/MarkInfo", QPDFObjectHandle::parse("<< /Marked true >>"));
  });
}

// A catalogue without a page tree: nothing can rescue it.
inline std::string noPageTreePDF() {
  return editedPDF(1, [](QPDF& q) { q.getRoot().removeKey("/Pages"); });
}

// A sound document whose page tree holds no page: the two pages of
// makePDF(2) are left where nothing refers to them.
inline std::string noPagesPDF() {
  std::string pdf = makePDF(2);
  const std::string kids = "/Count 2 /Kids [ 3 0 R 4 0 R ]";
  size_t at = pdf.find(kids);
  if (at == std::string::npos) throw std::runtime_error("no page tree to empty");
  pdf.replace(at, kids.size(), "/Count 0 /Kids [             ]");
  return pdf;
}

// A page whose content stream is corrupt. Readers still open the file and
// show the other pages, so it must pass.
inline std::string corruptContentPDF() {
  return editedPDF(2, [](QPDF& q) {
    auto pages = QPDFPageDocumentHelper(q).getAllPages();
    pages[0].getObjectHandle().replaceKey("/Contents", undecodableStream(q));
  });
}

// Breaks the end of the stream whose data is `data`: its /Length claims more
// bytes than the stream holds, so "endstream" is not where the length says
// and a reader has to search for it. The number keeps its digits, so no
// offset in the cross-reference table moves.
inline std::string breakStreamEnd(std::string pdf, const std::string& data) {
  size_t at = pdf.find("stream\n" + data);
  size_t key = at == std::string::npos ? at : pdf.rfind("/Length ", at);
  if (key == std::string::npos) throw std::runtime_error("no stream holds " + data);
  const std::string before = pdf;
  for (size_t i = key + 8; i < pdf.size() && pdf[i] >= '0' && pdf[i] <= '9'; ++i) pdf[i] = '9';
  if (pdf == before) throw std::runtime_error("the length of " + data + " is all nines");
  return pdf;
}

// The data of a stream that nothing in the document uses.
inline const std::string kStrayData = "stray data that nothing uses";

// Fixtures with one kind of damage that the library repairs while reading.
// `pdf` with a broken end of the first page's content stream.
inline std::string brokenStreamEndPDF(const std::string& pdf = makePDF(2)) {
  QPDF q;
  q.processMemoryFile("fixture", pdf.data(), pdf.size());
  auto raw = QPDFPageDocumentHelper(q)
                 .getAllPages()[0]
                 .getObjectHandle()
                 .getKey("/Contents")
                 .getRawStreamData();
  return breakStreamEnd(
      pdf, std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
}

// `pdf` whose first line is not a PDF header.
inline std::string headerlessPDF(const std::string& pdf = makePDF(2)) {
  return "UPDF-1.2" + pdf.substr(8);
}

// A key of the trailer that no reader looks at refers to a stream with a
// broken end.
inline std::string strayTrailerPDF() {
  return breakStreamEnd(editedPDF(2,
                                  [](QPDF& q) {
                                    q.getTrailer().replaceKey(
                                        "/Junk", QPDFObjectHandle::newStream(&q, kStrayData));
                                  }),
                        kStrayData);
}

// The trailer lacks /Size (blanked out, so no offset moves).
inline std::string noSizeTrailerPDF() {
  std::string pdf = makePDF(2);
  size_t size = pdf.find("/Size ", pdf.rfind("trailer"));
  if (size == std::string::npos) throw std::runtime_error("no /Size in the trailer");
  size_t end = pdf.find_first_not_of("0123456789", size + 6);
  pdf.replace(size, end - size, end - size, ' ');
  return pdf;
}

// makePDF(pages) with bookmarks: "Chapter 1" (page 1) holding "Section 1.1"
// (page 2), then "Chapter 2" (the last page).
inline std::string bookmarkedPDF(int pages) {
  return editedPDF(pages, [](QPDF& q) {
    auto all = QPDFPageDocumentHelper(q).getAllPages();
    auto item = [&](const std::string& title, size_t page) {
      QPDFObjectHandle it = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
      it.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title));
      it.replaceKey("/Dest", QPDFObjectHandle::newArray(
                                 {all[page].getObjectHandle(), QPDFObjectHandle::newName("/Fit")}));
      return it;
    };
    QPDFObjectHandle outlines =
        q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Outlines /Count 3 >>"));
    QPDFObjectHandle ch1 = item("Chapter 1", 0), sec = item("Section 1.1", 1),
                     ch2 = item("Chapter 2", all.size() - 1);
    for (auto* h : {&ch1, &ch2}) h->replaceKey("/Parent", outlines);
    sec.replaceKey("/Parent", ch1);
    ch1.replaceKey("/First", sec);
    ch1.replaceKey("/Last", sec);
    ch1.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
    ch1.replaceKey("/Next", ch2);
    ch2.replaceKey("/Prev", ch1);
    outlines.replaceKey("/First", ch1);
    outlines.replaceKey("/Last", ch2);
    q.getRoot().replaceKey("/Outlines", outlines);
  });
}

// bookmarkedPDF(pages) with a filled text field "name" (value "Ada") on
// page 1, a named destination "intro" aimed at page 2 and the title "Annual
// report" in the document information: the parts of the document beside the
// pages that a rewrite must keep.
inline std::string catalogueRichPDF(int pages) {
  return editPDF(bookmarkedPDF(pages), [](QPDF& q) {
    auto all = QPDFPageDocumentHelper(q).getAllPages();
    QPDFObjectHandle first = all[0].getObjectHandle();
    QPDFObjectHandle field = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ada) /Rect [72 600 300 620] >>"));
    field.replaceKey("/P", first);
    first.replaceKey("/Annots", QPDFObjectHandle::newArray({field}));
    QPDFObjectHandle form = QPDFObjectHandle::newDictionary();
    form.replaceKey("/Fields", QPDFObjectHandle::newArray({field}));
    q.getRoot().replaceKey("/AcroForm", form);
    QPDFObjectHandle dest =
        QPDFObjectHandle::newArray({all[1].getObjectHandle(), QPDFObjectHandle::newName("/Fit")});
    QPDFObjectHandle dests = QPDFObjectHandle::newDictionary();
    dests.replaceKey("/Names",
                     QPDFObjectHandle::newArray({QPDFObjectHandle::newString("intro"), dest}));
    QPDFObjectHandle names = QPDFObjectHandle::newDictionary();
    names.replaceKey("/Dests", q.makeIndirectObject(dests));
    q.getRoot().replaceKey("/Names", names);
    q.getTrailer().replaceKey(
        "/Info", q.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Annual report) >>")));
  });
}

// A baseline JPEG of w x h grey pixels made with libjpeg.
inline std::string jpegBytes(int w, int h) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::string row(static_cast<size_t>(w), '\0');
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; ++x)
      row[static_cast<size_t>(x)] = static_cast<char>((x * 7 + c.next_scanline * 3) & 0xFF);
    JSAMPROW r = reinterpret_cast<JSAMPROW>(row.data());
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  free(out);
  return bytes;
}

// Pixels that do not compress: a simple generator, so the bytes are the
// same in every run.
inline std::string noiseBytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x & 0xFF);
  }
  return s;
}

// `pages` pages, each with its own copy of the same grey image (stored
// uncompressed), the same JPEG and the same font dictionary, the way files
// glued together from separately made documents repeat them.
inline std::string duplicatesPDF(int pages) {
  std::string jpeg = jpegBytes(64, 48);
  std::string grey = noiseBytes(120 * 100);
  return editedPDF(pages, [&](QPDF& q) {
    for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
      QPDFObjectHandle img = QPDFObjectHandle::newStream(&q, grey);
      img.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      img.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
      img.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(120));
      img.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(100));
      img.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
      img.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
      QPDFObjectHandle jpg = QPDFObjectHandle::newStream(&q);
      jpg.replaceStreamData(jpeg, QPDFObjectHandle::newName("/DCTDecode"),
                            QPDFObjectHandle::newNull());
      for (auto& [k, v] :
           QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /Width 64 /Height 48 "
                                   "/ColorSpace /DeviceGray /BitsPerComponent 8 >>")
               .getDictAsMap()) {
        jpg.getDict().replaceKey(k, v);
      }
      QPDFObjectHandle font = q.makeIndirectObject(QPDFObjectHandle::parse(
          "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
      QPDFObjectHandle res = page.getObjectHandle().getKey("/Resources");
      res.getKey("/Font").replaceKey("/F1", font);
      QPDFObjectHandle xo = QPDFObjectHandle::newDictionary();
      xo.replaceKey("/Im0", img);
      xo.replaceKey("/Im1", jpg);
      res.replaceKey("/XObject", xo);
      page.addPageContents(QPDFObjectHandle::newStream(&q,
                                                       "q 120 0 0 100 72 500 cm /Im0 Do Q "
                                                       "q 64 0 0 48 300 500 cm /Im1 Do Q"),
                           false);
    }
  });
}

// `plain` encrypted by the qpdf tool (AES-256) with the given passwords.
inline std::string encryptedPDF(const std::string& plain, const std::string& user,
                                const std::string& owner) {
  TempDir dir;
  writeFile(dir / "in.pdf", plain);
  CommandResult r =
      runCommand({"qpdf", "--encrypt", user, owner, "256", "--", dir / "in.pdf", dir / "out.pdf"});
  if (r.exitCode != 0) throw std::runtime_error("qpdf --encrypt failed: " + r.err);
  return readFile(dir / "out.pdf");
}

}  // namespace vellora::test
