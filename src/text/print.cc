#include "text/print.h"

#include <cstdlib>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

namespace vellora {

namespace {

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

// The browsers that print, most preferred first.
constexpr const char* kBrowsers[] = {"microsoft-edge", "google-chrome", "chromium",
                                     "chromium-browser"};

// How much of the browser's output is kept for the error, and how much of
// that the error shows once trimmed.
constexpr size_t kOutputKept = 64 * 1024;
constexpr size_t kOutputShown = 300;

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

std::string lineFeedsOnly(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') i++;
  }
  return out;
}

// Bytes that stand as they are in a URL path: the unreserved characters and
// the sub-delimiters a path allows; everything else is percent-encoded.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

}  // namespace

const char* familyFonts(std::string_view family) {
  for (const auto& s : kFamilyStacks)
    if (s.family == family) return s.fonts;
  return nullptr;
}

bool fileExists(const std::string& path) {
  PathInfo info;
  return pathInfo(path, true, &info) == 0 && !info.isFolder;
}

std::string findBrowser() {
  const char* path = std::getenv("PATH");
  std::vector<std::string> dirs;
  for (std::string_view rest = path ? path : ""; !rest.empty();) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry names a folder relative to wherever the
    // server happens to stand: never run a browser from there.
    if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const char* name : kBrowsers) {
    for (const auto& dir : dirs) {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (fileExists(candidate) && mayRun(candidate)) return candidate;
    }
  }
  return "";
}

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

std::string fileURL(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  if (path.empty() || (path[0] != '/' && path[0] != '\\')) url += '/';
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch == '\\' ? '/' : ch);
    if (pathSafe(c)) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

Error printToPDF(const ConvContext& ctx, const std::string& browser, const std::string& htmlPath,
                 const std::string& pdfPath, const std::string& profile,
                 std::chrono::steady_clock::duration limit) {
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
  // Chromium refuses to start as root unless its sandbox is turned off.
  if (runsAsAdministrator()) argv.push_back("--no-sandbox");
  argv.push_back(fileURL(htmlPath));

  ProgramRun run;
  Error started = runProgram(
      argv, deadline, [&ctx] { return !ctx.check().ok(); }, kOutputKept, &run);
  if (run.stopped || std::chrono::steady_clock::now() >= deadline || !ctx.check().ok())
    return Error("the print engine took too long");
  // Only a file counts: a folder has a size too, but is no PDF, and the
  // generator route that follows a failure will say so.
  PathInfo pdf;
  if (!started && pathInfo(pdfPath, true, &pdf) == 0 && pdf.isFile && pdf.size > 0) return Error();

  std::string why = started               ? started.message()
                    : run.failure.empty() ? std::string("no PDF was produced")
                                          : run.failure;
  std::string_view out = trimSpace(run.output);
  if (out.size() > kOutputShown) out.remove_prefix(out.size() - kOutputShown);
  return errorf("the print engine failed: %s %.*s", why.c_str(), static_cast<int>(out.size()),
                out.data());
}

}  // namespace vellora
