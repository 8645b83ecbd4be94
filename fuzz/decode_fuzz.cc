// Whole images through prepareImage: the header check, the GIF, BMP, TIFF
// and WebP decoders and the PNG encoder. The pixel limit is lowered to a
// megapixel so that no run takes long or much memory; the decoders must
// hold to it by the sizes they read themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "images/prepare.h"

using namespace vellora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::writeInput("upload", data, size);
  std::string usable;
  Error err = prepareImage(path, "upload", &usable, 1 << 20);
  if (!err && usable != path) std::remove(usable.c_str());
  return 0;
}
