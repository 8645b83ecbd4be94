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
// nothing is left. A stem that Windows would read as a device (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9 before any dot, in any case) gets an underscore
// after that part ("con" becomes "con_"), on every system alike.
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

// `dir` and `name` joined into one path with the system's separator,
// lexically cleaned: repeated separators and "." elements removed, every
// separator written as the system writes it.
std::string joinPath(const std::string& dir, const std::string& name);

// The folder part of `path` by the system's rules: everything before its
// last element, cleaned; the root stays ("/" for "/a"), "." when there is
// no folder part.
std::string parentPath(const std::string& path);

// `s` with the letters A to Z made small.
std::string lowerAscii(std::string s);


// Candidate `n` of an output name made of the user's `stem` and the tool's
// fixed `tail` (suffix and extension, as " - merged.pdf"): the plain name for
// n = 1, else "%s (%d)%s" with the number before the name's last dot. When
// the name is longer than `limit` bytes, the stem is cut at a UTF-8
// character boundary until it fits; the tail, the number and the extension
// are kept. False when not even one character of the stem would be left.
bool fitName(std::string_view stem, std::string_view tail, int n, size_t limit,
             std::string* out);

// The longest prefix of `text` of at most `maxBytes` bytes that ends at a
// UTF-8 character boundary.
std::string_view cutUtf8(std::string_view text, size_t maxBytes);

// The path in `dir` under which nothing existed at the time of the test, for
// the name of `stem` and `tail` (see fitName; shortened to what the file
// system holds): the plain name, else the first free numbered one, to *path.
// A name counts as taken whatever stands there (file, folder, link). Fails at
// the first answer that is neither "nothing there" nor "taken" (a folder that
// cannot be read, a name the file system refuses), with that answer.
Error uniquePath(const std::string& dir, std::string_view stem, std::string_view tail,
                 std::string* path);

// The hidden name under which a copy of the file `name` is written before it
// is moved into place beside it: "." + name + ".vellora-" + `hex` + ".part",
// the name cut (at a character boundary) so that the whole fits `limit`.
std::string hiddenCopyName(std::string_view name, std::string_view hex, size_t limit);

// True for names that hiddenCopyName makes (with eight hexadecimal digits).
bool isHiddenCopyName(std::string_view name);

// True for the names of workspaces ("vellora-" and 12 lowercase hexadecimal
// digits) and staging folders ("vellora-job-" and 12 of them).
bool isTempFolderName(std::string_view name);

}  // namespace vellora
