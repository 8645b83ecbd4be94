// The body of a job start: the first JSON value of the text, with or
// without more of the body cut off after it.
#include <cstdint>
#include <string>

#include "app/jobs.h"

using namespace vellora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool cut = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  startRequest start;
  decodeStart(text, cut, &start);
  return 0;
}
