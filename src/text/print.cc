/*
 * Builds the HTML page that a headless browser prints, and runs that browser to turn the page into
 * a PDF. textHTML escapes the title and the text, with line ends first made into line feeds, and
 * wraps them in a fixed A4 stylesheet whose font list comes from familyFonts. printToPDF starts
 * the browser on that page's file address with a bounded deadline. It judges success only by a
 * non-empty regular file at the PDF path, and reports a time-out apart from every other failure.
 */
#include "text/print.h"

#include <vector>

#include "platform/browser.h"
#include "platform/files.h"
#include "platform/process.h"

namespace vellora {

namespace {

// A family name as callers pass it, paired with the CSS font-family value that goes into the page
// unchanged.
struct familyStack {
  std::string_view family;
  const char* fonts;
};

// Each family's fonts as a browser finds them on the desktops Vellora runs
// on, the generic family last so that something always matches.
constexpr familyStack kFamilyStacks[] = {
    {"Sans",
     "\"Segoe UI\", Arial, \"Noto Sans\", \"Microsoft YaHei UI\", \"Yu Gothic UI\", "
     "\"Malgun Gothic\", \"Nirmala UI\", sans-serif"},
    {"Serif", "\"Times New Roman\", \"Noto Serif\", \"SimSun\", \"Yu Mincho\", \"Batang\", serif"},
    {"Mono", "Consolas, \"Courier New\", \"Noto Sans Mono\", \"MS Gothic\", monospace"},
};

// How much of the browser's output is kept for the error, and how much of
// that the error shows once trimmed.
constexpr size_t kOutputKept = 64 * 1024;
constexpr size_t kOutputShown = 300;

// Replaces the five characters that matter in HTML text and attribute values with entities, so
// "R&D" becomes "R&amp;D". The reserve leaves an eighth more room for the longer entities.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Turns each CR LF pair and each lone CR into one LF, so "a\r\nb\rc" becomes "a\nb\nc" and every
// line break reaches the page as exactly one LF.
std::string lineFeedsOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // The LF of a CR LF pair is skipped, since its CR has already given the LF.
    if (i + 1 < text.size() && text[i + 1] == '\n') i++;
  }
  return out;
}

// An empty or all-whitespace input gives an empty view; otherwise the span runs from the first to
// the last non-whitespace byte, both kept.
std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

// A linear, exact, case-sensitive search of the table: "serif" gives nullptr while "Serif" gives
// its list.
const char* familyFonts(std::string_view family) {
  for (const auto& s : kFamilyStacks)
    if (s.family == family) return s.fonts;
  return nullptr;
}

std::string findBrowser() { return installedBrowser(); }

// `fonts` and the size go into the CSS unescaped, while title and text are escaped. The size is
// written with one decimal, so 11 becomes "11.0pt" and 10.5 stays "10.5pt".
std::string textHTML(std::string_view title, std::string_view text, std::string_view fonts,
                     double size) {
  std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" +
                     escapeHTML(title) +
                     "</title><style>\n@page{size:A4;margin:20mm}\n"
                     "html,body{margin:0;background:#fff;color:#000}\nbody{font-family:";
  page += fonts;
  page += ";font-size:" + format("%.1f", size) +
          "pt;line-height:1.45}\n"
          ".t{white-space:pre-wrap;overflow-wrap:anywhere;unicode-bidi:plaintext;"
          "text-align:start;tab-size:4}\n"
          "</style></head><body><div class=\"t\">";
  page += escapeHTML(lineFeedsOnly(text));
  page += "</div></body></html>";
  return page;
}

Error printToPDF(const ConvContext& ctx, const std::string& browser, const std::string& htmlPath,
                 const std::string& pdfPath, const std::string& profile,
                 std::chrono::steady_clock::duration limit) {
  // The print ends at whichever comes first, the caller's limit counted from now or the context's
  // own deadline, so a context that ends sooner cuts a long limit short.
  const auto deadline = std::min(std::chrono::steady_clock::now() + limit, ctx.deadline());
  std::vector<std::string> argv = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-sync",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--user-data-dir=" + profile,
                                   "--no-pdf-header-footer",
                                   "--print-to-pdf-no-header",
                                   "--print-to-pdf=" + pdfPath};
  // The page's address goes last, after every switch, including the sandbox switch when the
  // platform reports the sandbox unusable.
  if (!browserSandboxUsable()) argv.push_back("--no-sandbox");
  argv.push_back(fileAddress(htmlPath));

  ProgramRun run;
  // The stop predicate asks the context, so a cancelled or expired context stops the browser
  // during the run. The kept output is capped at kOutputKept bytes, and a failure to start the
  // program lands in `started`.
  Error started = runProgram(
      argv, deadline, [&ctx] { return !ctx.check().ok(); }, kOutputKept, &run);
  // The time-out is tested before the PDF, so a browser that wrote its PDF but outlived the
  // deadline still counts as too long. Any ending of the context, cancellation included, gets this
  // same message.
  if (run.stopped || std::chrono::steady_clock::now() >= deadline || !ctx.check().ok())
    return Error("the print engine took too long");
  // Only a file counts: a folder has a size too, but is no PDF, and the
  // generator route that follows a failure will say so.
  PathInfo pdf;
  // How the browser exited plays no part here: a non-zero exit that left a good file still
  // succeeds.
  if (!started && pathInfo(pdfPath, true, &pdf) == 0 && pdf.isFile && pdf.size > 0) return Error();

  // The reason in order of precedence: a start error, else the run's own account of how it ended,
  // else the plain no-PDF sentence for a browser that ended well.
  std::string why = started               ? started.message()
                    : run.failure.empty() ? std::string("no PDF was produced")
                                          : run.failure;
  // Only the tail is shown. Output of "start", 1000 x's, 299 zeros, a 7 and a newline loses the
  // newline to trimming, and its last 300 bytes are the zeros and the 7. With empty output, the
  // message still ends in the space after the reason.
  std::string_view out = trimSpace(run.output);
  if (out.size() > kOutputShown) out.remove_prefix(out.size() - kOutputShown);
  return errorf("the print engine failed: %s %.*s", why.c_str(), static_cast<int>(out.size()),
                out.data());
}

}  // namespace vellora
