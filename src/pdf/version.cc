/*
 * Rewrites the minor digit of a PDF header in place to 7 when it is 0 to 6.
 */
#include "pdf/version.h"

#include <algorithm>

#include "platform/files.h"

namespace vellora {

Error relaxPDFVersion(const std::string& path) {
  FileInPlace file;
  if (Error err = file.open(path)) return err;
  char buf[1024];
  const size_t got = file.readHead(buf, sizeof buf);
  static const char kMarker[] = "%PDF-1.";
  const size_t m = sizeof kMarker - 1;
  const char* hit = std::search(buf, buf + got, kMarker, kMarker + m);
  // No marker, or a marker ending the bytes read with no digit after it, leaves the file as it is.
  if (hit == buf + got || hit + m >= buf + got) return Error();
  Error err;
  const char digit = hit[m];
  if (digit >= '0' && digit <= '6') err = file.writeAt(hit + m - buf, "7", 1);
  Error closed = file.close();
  return err ? err : closed;
}

}  // namespace vellora
