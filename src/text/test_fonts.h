// Helpers for the text engine's tests: a fontconfig set-up that lists only
// the font folders a test names, so that results never depend on the
// machine's fonts, and readers of the PDFs the engine writes (poppler's
// tools, independent of cairo).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"
#include "test_util.h"

namespace vellora::test {

// Font folders of the Debian packages the tests use (see scripts/setup.sh).
inline const std::string kWqyDir = "/usr/share/fonts/truetype/wqy";       // TrueType CJK collection
inline const std::string kNotoCjkDir = "/usr/share/fonts/opentype/noto";  // CFF CJK collections
inline const std::string kWqyFile = kWqyDir + "/wqy-microhei.ttc";
inline const std::string kNotoCjkFile = kNotoCjkDir + "/NotoSansCJK-Regular.ttc";

#ifdef _WIN32
// Windows lists its fonts by fixed file names in the font folder that WINDIR
// names. This set-up points WINDIR at a folder of its own, for as long as
// the object lives, whose Fonts folder holds the fonts of `dirs` under names
// of the fallback list: the TrueType CJK collection as msyh.ttc, the CFF
// CJK collection as simsun.ttc (none at all gives only the built-in fonts).
class TestFonts {
 public:
  explicit TestFonts(const std::vector<std::string>& dirs) {
    old_ = environmentValue("WINDIR");
    makeFolder(dir_ / "Fonts", false);
    for (const std::string& d : dirs) {
      if (d == kWqyDir) writeFile(dir_ / "Fonts\\msyh.ttc", readFile(kWqyFile));
      if (d == kNotoCjkDir) writeFile(dir_ / "Fonts\\simsun.ttc", readFile(kNotoCjkFile));
    }
    setWindir(dir_.path());
  }
  ~TestFonts() { setWindir(old_); }
  TestFonts(const TestFonts&) = delete;
  TestFonts& operator=(const TestFonts&) = delete;

 private:
  static void setWindir(const std::string& value) {
    std::wstring wide(value.begin(), value.end());  // ASCII: a temporary folder
    _wputenv_s(L"WINDIR", wide.c_str());
  }
  TempDir dir_;
  std::string old_;
};
#else
// Points FONTCONFIG_FILE at a configuration that lists exactly `dirs` (none
// at all gives only the built-in fonts) for as long as the object lives.
class TestFonts {
 public:
  explicit TestFonts(const std::vector<std::string>& dirs) {
    const char* old = std::getenv("FONTCONFIG_FILE");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    std::string conf =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
    for (const std::string& d : dirs) conf += "  <dir>" + d + "</dir>\n";
    // The system's caches serve the system's folders; anything new is cached here.
    conf += "  <cachedir>/var/cache/fontconfig</cachedir>\n";
    conf += "  <cachedir>" + dir_.path() + "/cache</cachedir>\n</fontconfig>\n";
    writeFile(dir_ / "fonts.conf", conf);
    setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
  }
  ~TestFonts() {
    if (hadOld_) {
      setenv("FONTCONFIG_FILE", old_.c_str(), 1);
    } else {
      unsetenv("FONTCONFIG_FILE");
    }
  }
  TestFonts(const TestFonts&) = delete;
  TestFonts& operator=(const TestFonts&) = delete;
  std::string conf() const { return dir_ / "fonts.conf"; }

 private:
  TempDir dir_;
  std::string old_;
  bool hadOld_ = false;
};
#endif

// The number of pages pdfinfo reports, or -1.
inline int pdfPages(const std::string& pdf) {
  CommandResult r = runCommand({"pdfinfo", pdf});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pages:", 0) == 0) return std::stoi(line.substr(6));
  return -1;
}

// The value of one pdfinfo field ("Title", "Creator"), or "".
inline std::string pdfInfoField(const std::string& pdf, const std::string& field) {
  CommandResult r = runCommand({"pdfinfo", pdf});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    size_t v = line.find_first_not_of(' ', field.size() + 1);
    return v == std::string::npos ? "" : line.substr(v);
  }
  return "";
}

// The text pdftotext reads, in raw (content-stream) order, without page
// breaks' form feeds.
inline std::string pdfText(const std::string& pdf) {
  std::string out = runCommand({"pdftotext", "-raw", "-enc", "UTF-8", pdf, "-"}).out;
  std::string clean;
  for (char c : out)
    if (c != '\f') clean += c;
  return clean;
}

// One word of `pdftotext -bbox`, lengths converted to millimetres.
struct BoxWord {
  int page = 0;  // from 1
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  std::string text;
};

inline std::vector<BoxWord> pdfWords(const std::string& pdf) {
  std::string html = runCommand({"pdftotext", "-bbox", "-enc", "UTF-8", pdf, "-"}).out;
  std::vector<BoxWord> words;
  int page = 0;
  const double mm = 25.4 / 72;
  for (size_t at = 0; (at = html.find('<', at)) != std::string::npos; at++) {
    if (html.compare(at, 6, "<page ") == 0) page++;
    if (html.compare(at, 6, "<word ") != 0) continue;
    BoxWord w;
    w.page = page;
    auto attr = [&](const char* name) {
      size_t p = html.find(std::string(name) + "=\"", at);
      return std::stod(html.substr(p + std::string(name).size() + 2));
    };
    w.xMin = attr("xMin") * mm;
    w.yMin = attr("yMin") * mm;
    w.xMax = attr("xMax") * mm;
    w.yMax = attr("yMax") * mm;
    size_t b = html.find('>', at) + 1;
    w.text = html.substr(b, html.find("</word>", b) - b);
    words.push_back(w);
  }
  return words;
}

// One row of pdffonts: name, type, and whether it is embedded and a subset.
struct FontRow {
  std::string name, type;
  bool embedded = false, subset = false;
};

inline std::vector<FontRow> pdfFonts(const std::string& pdf) {
  std::istringstream in(runCommand({"pdffonts", pdf}).out);
  std::string line;
  std::vector<FontRow> rows;
  int n = 0;
  while (std::getline(in, line)) {
    if (n++ < 2) continue;  // the heading and its rule
    // name type encoding emb sub uni object ID; the type may hold spaces.
    std::istringstream f(line);
    std::vector<std::string> col;
    std::string c;
    while (f >> c) col.push_back(c);
    if (col.size() < 7) continue;
    FontRow r;
    r.name = col[0];
    for (size_t i = 1; i + 6 < col.size(); i++) r.type += (i > 1 ? " " : "") + col[i];
    r.embedded = col[col.size() - 5] == "yes";
    r.subset = col[col.size() - 4] == "yes";
    rows.push_back(r);
  }
  return rows;
}

}  // namespace vellora::test
