// The header version relaxation on any file: it may change one byte, a
// version digit from 0 to 6 after the first "%PDF-1." within the first
// 1024 bytes, to 7, and nothing else.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_input.h"
#include "pdf/version.h"

using namespace vellora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string before(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::writeInput("upload.pdf", data, size);
  if (relaxPDFVersion(path)) std::abort();
  std::ifstream in(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (after.size() != before.size()) std::abort();
  const size_t marker = before.substr(0, 1024).find("%PDF-1.");
  std::string want = before;
  if (marker != std::string::npos && marker + 7 < std::min<size_t>(before.size(), 1024) &&
      want[marker + 7] >= '0' && want[marker + 7] <= '6')
    want[marker + 7] = '7';
  if (after != want) std::abort();
  return 0;
}
