// Files compiled into the executable: the page (ui/...) and the built-in
// fonts (fonts/...). The bytes live in read-only memory for the whole run.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vellora {

struct EmbeddedEntry {
  const char* path;
  const char* begin;
  const char* end;
};

// The table, made at build time.
extern const EmbeddedEntry kEmbeddedFiles[];
extern const size_t kEmbeddedCount;

// The bytes stored under `path` (for example "ui/index.html"), or nothing.
std::optional<std::string_view> embeddedFile(std::string_view path);

}  // namespace vellora
