// Names of what Vellora writes: cleaning sent names into safe file names,
// extensions, path joining, and the choice of a free name in a folder.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace vellora {

// A cleaned name stem, safe as a file or folder name: the last path element
// without its extension, control characters and <>:"/\|?* made underscores,
// invalid UTF-8 made U+FFFD, trailing dots and spaces cut; "document" when
// nothing is left.
std::string baseName(std::string_view name);

// `text` with control characters (below 32) and <>:"/\|?* made underscores
// and each byte of invalid UTF-8 made U+FFFD: safe inside a file name.
std::string cleanNameChars(std::string_view text);

// The extension of `name`: from its last dot to the end, provided no slash
// or backslash follows it; else "".
std::string_view extensionOf(std::string_view name);

// The last element of a path or sent file name, without any folder part
// (either separator counts).
std::string sentBase(const std::string& name);

// `dir` and `name` joined into one path, lexically cleaned: repeated
// separators and "." elements removed.
std::string joinPath(const std::string& dir, const std::string& name);

// `s` with the letters A to Z made small.
std::string lowerAscii(std::string s);


// The path in `dir` under which nothing existed at the time of the test: the
// plain name, else "%s (%d)%s" numbered from 2. After a bounded number of
// candidates it hands on the last one, so the move that follows fails.
std::string uniquePath(const std::string& dir, const std::string& name);

}  // namespace vellora
