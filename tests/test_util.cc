// The test helpers every system shares: PDFs made and read back, archives
// read by an independent reader.
#include "test_util.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vellora::test {

bool eventually(const std::function<bool()>& ready) {
  // Up to 1000 tries 10 ms apart, about 10 s plus the time ready itself takes.
  for (int i = 0; i < 1000; i++) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last try after the wait, so a condition that turns true at the very end still counts.
  return ready();
}

std::vector<std::string> listFilesOnceEmptied(const std::string& dir) {
  std::vector<std::string> left;
  eventually([&] {
    left = listFiles(dir);
    return left.empty();
  });
  // On timeout this is the last listing taken, which shows what was left.
  return left;
}

std::string makePDF(int pages) {
  QPDF q;
  q.emptyPDF();
  QPDFPageDocumentHelper doc(q);
  // One Helvetica font object shared by every page, named F1 in each page's resources.
  QPDFObjectHandle font = q.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  for (int i = 1; i <= pages; i++) {
    // Text at 24 points drawn at 72,720 near the top of a 612 by 792 page.
    std::string content = "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(i) + ") Tj ET";
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&q, content);
    QPDFObjectHandle page = QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << >> >> >>");
    page.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
    page.replaceKey("/Contents", stream);
    // false appends at the end, so the pages come in order 1 to pages.
    doc.addPage(QPDFPageObjectHelper(q.makeIndirectObject(page)), false);
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  // A static ID gives the same bytes on every call with the same page count.
  w.setStaticID(true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

std::vector<std::string> pageLabels(std::initializer_list<int> pages) {
  std::vector<std::string> out;
  // For example {1, 3} gives "Page 1" and "Page 3".
  for (int p : pages) out.push_back("Page " + std::to_string(p));
  return out;
}

std::vector<std::string> pageTexts(const std::string& path) {
  // "-" sends the text to standard output and -layout keeps the page layout.
  CommandResult r = runCommand({"pdftotext", "-layout", path, "-"});
  if (r.exitCode != 0) throw std::runtime_error("pdftotext " + path + ": " + r.err);
  // pdftotext ends every page, the last included, with a form feed.
  std::vector<std::string> pages;
  size_t start = 0;
  // Text after the last form feed is not a page and is dropped; "\n Page 1\n\fPage 2\f" gives
  // "Page 1" and "Page 2", and an all-blank page trims to "".
  for (size_t ff; (ff = r.out.find('\f', start)) != std::string::npos; start = ff + 1) {
    std::string t = r.out.substr(start, ff - start);
    t.erase(0, t.find_first_not_of(" \n"));
    t.erase(t.find_last_not_of(" \n") + 1);
    pages.push_back(t);
  }
  return pages;
}

std::vector<int> pageRotations(const std::string& path) {
  // pdfinfo reports each page of the range, which it cuts to the document.
  CommandResult r = runCommand({"pdfinfo", "-f", "1", "-l", "2147483647", path});
  if (r.exitCode != 0) throw std::runtime_error("pdfinfo " + path + ": " + r.err);
  std::vector<int> out;
  // Matches lines such as "Page    1 rot:  90", capturing the angle.
  std::regex rot(R"(Page\s+\d+ rot:\s+(\d+))");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), rot), end; it != end; ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

std::string qpdfCheckProblems(const std::string& path) {
  CommandResult r = runCommand({"qpdf", "--check", path});
  // Passing needs exit code 0, nothing on standard error, and the not-encrypted line on standard
  // output.
  if (r.exitCode == 0 && r.err.empty() &&
      r.out.find("File is not encrypted") != std::string::npos) {
    return "";
  }
  return path + " (exit code " + std::to_string(r.exitCode) + "):\n" + r.out + r.err;
}

// The archive as Python's zipfile reads it, after its own integrity check.
std::vector<ZipEntry> readZip(const std::string& path) {
  // testzip returns the first entry whose data fails its check, and sys.exit with a text prints it
  // to standard error with status 1; otherwise one JSON array holds, per entry, its name,
  // compression method, whether flag bit 11 is set, and its data as hex.
  static const char kScript[] = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
if bad: sys.exit("bad entry " + bad)
print(json.dumps([[i.filename, i.compress_type, bool(i.flag_bits & 0x800),
                   z.read(i).hex()] for i in z.infolist()]))
)";
  auto r = runCommand({"python3", "-c", kScript, path});
  if (r.exitCode != 0) throw std::runtime_error("zipfile: " + r.err);
  std::vector<ZipEntry> out;
  for (auto& e : nlohmann::json::parse(r.out)) {
    std::string hex = e[3], data;
    // Each pair of hex digits becomes one byte; "4869" gives "Hi".
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back({e[0], e[1], e[2], data});
  }
  return out;
}

std::string percentEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters stay as they are; "a b/é" in UTF-8 gives "a%20b%2F%C3%A9".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits, then the low four, as upper-case hex digits.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vellora::test
