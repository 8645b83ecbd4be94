// The version that a PDF's header line states.
#pragma once

#include <string>

#include "util/error.h"

namespace vellora {

// Raises a PDF header version of 1.0 to 1.6 found in the first 1024 bytes to
// 1.7, in place, writing one byte at most.
Error relaxPDFVersion(const std::string& path);

}  // namespace vellora
