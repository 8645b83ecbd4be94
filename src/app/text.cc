#include "app/text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "app/tool_request.h"
#include "output/names.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "server/reply.h"
#include "text/decode.h"
#include "text/fonts.h"
#include "text/layout.h"
#include "text/print.h"

namespace vellora {

namespace {

Error writeWhole(const std::string& path, const std::string& bytes) {
  FileSink f;
  if (Error e = f.open(path)) return e;
  if (Error e = f.write(bytes.data(), bytes.size())) return e;
  // A page for the browser to read at once, gone with the workspace: it
  // needs no trip to stable storage.
  return f.commit(false);
}

// Tries the browser route for one text: true when a browser printed it to
// `pdfPath`. Why it did not is of no use to the user, who gets the PDF of
// the generator route instead. The page needs the whole text, which is read
// only once a browser is there.
bool printedByBrowser(const ConvContext& ctx, const Uploads& up, size_t i, const std::string& name,
                      const Source& text, const std::string& family, double size,
                      const std::string& pdfPath) {
  const std::string browser = findBrowser();
  if (browser.empty()) return false;
  std::string whole;
  if (text([&whole](const char* p, size_t n) {
        whole.append(p, n);
        return Error();
      }))
    return false;
  const std::string html = joinPath(up.workspace, format("t%zu.html", i));
  if (writeWhole(html, textHTML(name, whole, familyFonts(family), size))) return false;
  return printToPDF(ctx, browser, html, pdfPath, joinPath(up.workspace, "profile")).ok();
}

}  // namespace

double fontSizeFrom(const std::string& field) {
  if (field.empty() || std::isspace(static_cast<unsigned char>(field[0]))) return 11;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size() || errno == ERANGE) return 11;
  // NaN fails both comparisons.
  if (!(v >= 6 && v <= 36)) return 11;
  return v;
}

std::string fontFrom(const std::string& field) {
  return familyFonts(field) ? field : std::string("Sans");
}

void handleTextToPDF(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  if (Error err = run.open(Inputs::kAny)) return jsonErr(res, err);
  const Uploads& up = run.up;
  const ConvContext& ctx = *run.ctx;
  const double size = fontSizeFrom(run.firstValue("fontSize"));
  const std::string family = fontFrom(run.firstValue("font"));

  int western = 0;
  int missing = 0;
  for (size_t i = 0; i < up.files.size(); i++) {
    const std::string& path = up.files[i].path;
    const std::string& sent = up.files[i].name;
    textScan scan;
    if (Error e = scanTextFile(path, ctx, &scan)) return jsonErr(res, e);
    if (scan.encoding.western()) western++;
    // The text, decoded and normalised, as often as it is asked for; never
    // held whole by the generator route.
    const Source text = [&](const Sink& sink) { return readTextFile(path, scan.encoding, sink); };

    const std::string name = baseName(sent);
    const std::string pdfPath = joinPath(up.workspace, format("t%zu.pdf", i));
    bool printed = scan.complex && printedByBrowser(ctx, up, i, name, text, family, size, pdfPath);
    if (!printed) {
      // A browser that failed may have left part of a file behind.
      removeFile(pdfPath);
      int drawnAsQuestionMarks = 0;
      if (Error e = renderTextPDF(ctx, app.fonts, name, text, family, pdfPath, size,
                                  &drawnAsQuestionMarks))
        return jsonErr(res, e.wrap(format("couldn't convert %s: ", quote(sent).c_str())));
      missing += drawnAsQuestionMarks;
    }
    if (Error e = run.pub.add(pdfPath, run.dir, name, ".pdf")) return jsonErr(res, e);
  }

  std::string note = format("%zu text file(s) converted", run.pub.saved.size());
  if (western > 0)
    note += format(
        " · %d file(s) weren't UTF-8 and were read as Western (Windows-1252). Save as UTF-8 "
        "if characters look wrong",
        western);
  if (missing > 0)
    note += format(" · %d character(s) have no font on this PC and show as ?", missing);
  run.finish(res, note);
}

}  // namespace vellora
