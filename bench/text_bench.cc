// Text to PDF: renderTextPDF over one text file, timed. Prints the seconds
// of the conversion alone (reading the text excluded), the pages, the
// output's size and the number of characters drawn as "?".
//
//   vellora_text_bench TEXT OUT.pdf [SIZE [FAMILY]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/durable_file.h"
#include "platform/platform.h"
#include "text/layout.h"

using namespace vellora;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TEXT OUT.pdf [SIZE [FAMILY]]\n", argv[0]);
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
  // The text as the text-to-PDF route hands it over: line ends made line
  // feeds, tabs four spaces, other control characters removed.
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r') {
      clean += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') i++;
    } else if (c == '\t') {
      clean += "    ";
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\n') {
      clean += c;
    }
  }
  text.swap(clean);
  double size = argc > 3 ? std::atof(argv[3]) : 11;
  std::string family = argc > 4 ? argv[4] : "Sans";
  int missing = 0;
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
