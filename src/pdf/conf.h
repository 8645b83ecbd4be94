// The configuration every operation of the PDF layer takes.
#pragma once

#include <string>

namespace vellora {

// The settings of one library operation. Take a fresh one from conf() for
// every operation.
struct PdfConf {
  // Rebuild a damaged cross-reference table by scanning the file, as PDF
  // readers do, instead of refusing the file.
  bool relaxed = true;
  // The password an encrypted file is opened with; "" for none, which opens
  // a file that only restricts what may be done with it. A secret: it goes
  // to the library and nowhere else.
  std::string password;
};

// The configuration every PDF tool uses: relaxed reading, everything else
// as the library ships it.
PdfConf conf();

}  // namespace vellora
