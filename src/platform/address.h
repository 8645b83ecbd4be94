// The encoding of a file: address, shared by the systems' files.h
// implementations. Internal to the platform layer.
#pragma once

#include <string>
#include <string_view>

namespace vellora {

// `path` (absolute, with forward slashes) as the path of a file: address,
// every byte that may not stand there percent-encoded.
std::string addressPath(std::string_view path);

}  // namespace vellora
