// Prints the mean SSIM (tests/ssim.h) of each pair of binary PGM or PPM
// files, one figure a line, as bench/compress_pictures.sh reads it.
//
//   vellora_ssim A.pgm B.pgm [A2.pgm B2.pgm ...]
#include "ssim.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s A.pgm B.pgm [A2.pgm B2.pgm ...]\n", argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    vellora::test::Grey a, b;
    std::string error;
    if (!vellora::test::readPnm(argv[i], a, &error) ||
        !vellora::test::readPnm(argv[i + 1], b, &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
    }
    std::printf("%.6f\n", vellora::test::meanSSIM(a, b));
  }
  return 0;
}
