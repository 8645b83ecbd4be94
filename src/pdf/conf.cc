/*
 * Builds the shared PDF configuration, with relaxed reading switched on.
 */
#include "pdf/conf.h"

namespace vellora {

PdfConf conf() {
  PdfConf c;
  c.relaxed = true;
  return c;
}

}  // namespace vellora
