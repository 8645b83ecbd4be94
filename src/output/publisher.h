// The publisher: the one road by which results reach the output folder.
// A result passes its checks and arrives complete under a free name, or
// not at all; what one request published can be taken back as a whole.
// Requests that publish into the same folder at once never collide: a name
// taken between its choice and the move is given up for the next free one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vellora {

// The message of a failed save into `dir`.
Error saveErr(const std::string& dir, const Error& err);

// Moves `src` to `dst` without ever replacing anything: a rename that
// refuses to replace, else a complete, flushed copy under a hidden temporary
// name beside `dst` (see hiddenCopyName), then moved into place the same
// way. Fails when `dst` is taken.
Error moveFile(const std::string& src, const std::string& dst);

// The one road by which results reach the output folder; one per request.
struct publisher {
  std::vector<std::string> saved;  // final paths published, in order
  std::vector<std::string> dirs;   // folders made through mkdir, in order

  // Makes a new folder in `dir` under the first free name for `stem` and
  // `tail` (see uniquePath), made exclusively: a folder that another request
  // made a moment before is never shared, the next name is taken instead.
  // Missing parents of `dir` are made too (and not recorded). The new path
  // goes to *made. Errors come worded by saveErr.
  Error mkdir(const std::string& dir, std::string_view stem, std::string_view tail,
              std::string* made);
  // Checks the staged result (present, not empty, a readable PDF with pages
  // when its name ends in ".pdf"), moves it into `dir` under the first free
  // name for `stem` and `tail` and records the final path. A name taken
  // between its choice and the move gives way to the next free one; only a
  // real fault fails. The staged file stays where it was on failure.
  Error add(const std::string& staged, const std::string& dir, std::string_view stem,
            std::string_view tail);
  // Removes what was published and the folders made (only when empty).
  void rollback();
};

// Seam for tests: replaces the no-replace rename that a move tries first, so
// a test can force the copy path or take the name at the last moment. Pass
// nullptr to restore the default.
using RenameFn = int (*)(const char* from, const char* to);
void setRenameForTesting(RenameFn fn);

}  // namespace vellora
