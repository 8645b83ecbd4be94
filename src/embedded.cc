#include "embedded.h"

namespace vellora {

std::optional<std::string_view> embeddedFile(std::string_view path) {
  // A handful of entries: a plain scan is as fast as anything else.
  for (size_t i = 0; i < kEmbeddedCount; i++) {
    const EmbeddedEntry& e = kEmbeddedFiles[i];
    if (path == e.path)
      return std::string_view(e.begin, static_cast<size_t>(e.end - e.begin));
  }
  return std::nullopt;
}

}  // namespace vellora
