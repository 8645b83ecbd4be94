// The browser print route of text to PDF: for scripts that need a full
// shaping engine, an installed Chromium-family browser, started headless and
// hidden, prints an HTML page of the text to PDF. Best effort: every failure
// is reported to the caller, which then makes the PDF itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// The CSS font list of a font family ("Sans", "Serif" or "Mono", compared
// exactly), or nullptr for any other name: the table of families is also
// the list of valid family names.
const char* familyFonts(std::string_view family);

// The full path of a browser to print with, or "" when there is none: the
// first of microsoft-edge, google-chrome, chromium and chromium-browser (in
// that order) that findProgram finds.
std::string findBrowser();

// The HTML page that the browser prints: `title` and `text` escaped, on A4
// with 20 mm margins, in `fonts` (a CSS font list, put in as it is) at
// `size` points, every line break and run of spaces kept.
std::string textHTML(std::string_view title, std::string_view text, std::string_view fonts,
                     double size);

// How long one print may take.
inline constexpr std::chrono::seconds kPrintLimit{180};

// Has `browser` print the page at `htmlPath` to `pdfPath`, with `profile` as
// its user-data folder. The browser runs hidden in a process group of its
// own, which is killed as a whole when `limit` has passed since the call, or
// when `ctx` ends. Succeeds when the browser ended in time and a non-empty
// file stands at `pdfPath`, however the browser ended. Fails with "the print
// engine took too long" when the time ran out, else with "the print engine
// failed: " and how the browser ended ("no PDF was produced" when it
// ended well) and the last 300 bytes of its trimmed output.
Error printToPDF(const ConvContext& ctx, const std::string& browser, const std::string& htmlPath,
                 const std::string& pdfPath, const std::string& profile,
                 std::chrono::steady_clock::duration limit = kPrintLimit);

}  // namespace vellora
