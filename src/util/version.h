// The product's version, as the page and the documents Vellora writes
// show it.
#pragma once

namespace vellora {

inline constexpr const char* kVersion = "1.0.1";

}  // namespace vellora
