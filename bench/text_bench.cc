// Text to PDF: one text file converted as the text-to-PDF route converts it
// (the file scanned for its encoding, then read, decoded and laid out in
// runs into the PDF file), timed. Prints the seconds of the conversion, the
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
#include "text/fonts.h"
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
  const std::string in = argv[1];
  double size = argc > 3 ? std::atof(argv[3]) : 11;
  std::string family = argc > 4 ? argv[4] : "Sans";
  ConvContext ctx = ConvContext::unbounded();
  FontCache fonts;
  int missing = 0;

  // The conversion of the route: the first reading decides the encoding,
  // the text is then read, decoded and normalised as the layout asks.
  auto convert = [&](const std::string& out) -> Error {
    textScan scan;
    if (Error e = scanTextFile(in, ctx, &scan)) return e;
    Source text = [&](const Sink& sink) { return readTextFile(in, scan.encoding, sink); };
    if (!html) return renderTextPDF(ctx, fonts, "bench", text, family, out, size, &missing);
    // The page the browser route prints, for a browser run by hand.
    std::string whole;
    if (Error e = text([&](const char* p, size_t n) {
          whole.append(p, n);
          return Error();
        }))
      return e;
    std::string page = textHTML("bench", whole, familyFonts(family), size);
    return writeFileFrom(out, [&](const Sink& sink) { return sink(page.data(), page.size()); });
  };

  Error err;
  // A server has its fonts loaded after its first request: --warm times a
  // second conversion, after one that loads them.
  if (warm) err = convert(argv[2]);
  auto t0 = std::chrono::steady_clock::now();
  if (!err) err = convert(argv[2]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  if (html) return 0;
  std::printf("%.3f s, %lld bytes, %d missing\n", secs, static_cast<long long>(fileSize(argv[2])),
              missing);
  return 0;
}
