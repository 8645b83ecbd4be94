// Text to PDF: renderTextPDF over one text file, timed. Prints the seconds
// of the conversion alone (reading the text excluded), the pages, the
// output's size and the number of characters drawn as "?". With --warm the
// timed conversion is a second one, with the fonts loaded by the first; with
// --html it writes the HTML page that the browser route prints instead.
//
//   vellora_text_bench [--html|--warm] TEXT OUT [SIZE [FAMILY]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/durable_file.h"
#include "platform/files.h"
#include "text/decode.h"
#include "text/layout.h"
#include "text/print.h"

using namespace vellora;

int main(int argc, char** argv) {
  bool html = false, warm = false;
  for (; argc > 1 && std::string(argv[1]).rfind("--", 0) == 0; argc--, argv++) {
    html |= std::string(argv[1]) == "--html";
    warm |= std::string(argv[1]) == "--warm";
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s [--html|--warm] TEXT OUT [SIZE [FAMILY]]\n", argv[0]);
    return 2;
  }
  std::string text;
  Error err = readFileInto(argv[1], [&](const char* p, size_t n) {
    text.append(p, n);
    return Error();
  });
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  // The text as the text-to-PDF route hands it over: decoded, line ends
  // made line feeds, tabs four spaces, other control characters removed.
  text = normalizeText(decodeText(text).text);
  double size = argc > 3 ? std::atof(argv[3]) : 11;
  std::string family = argc > 4 ? argv[4] : "Sans";
  if (html) {
    // The page the browser route prints, for a browser run by hand.
    std::string page = textHTML("bench", text, familyFonts(family), size);
    err = writeFileFrom(argv[2], [&](const Sink& sink) { return sink(page.data(), page.size()); });
    if (err) std::fprintf(stderr, "%s\n", err.message().c_str());
    return err ? 1 : 0;
  }
  int missing = 0;
  // A server has its fonts loaded after its first request: --warm times a
  // second conversion, after one that loads them.
  if (warm && (err = renderTextPDF("bench", text, family, argv[2], size, &missing))) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  err = renderTextPDF("bench", text, family, argv[2], size, &missing);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::printf("%.3f s, %lld bytes, %d missing\n", secs, static_cast<long long>(fileSize(argv[2])),
              missing);
  return 0;
}
