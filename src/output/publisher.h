// The publisher: the one road by which results reach the output folder.
// A result passes its checks and arrives complete under a free name, or
// not at all; what one request published can be taken back as a whole.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace vellora {

// The message of a failed save into `dir`.
Error saveErr(const std::string& dir, const Error& err);
// Moves `src` to `dst` without ever replacing an existing file: a rename
// that refuses to replace, else a complete, flushed copy under a temporary
// name beside `dst`, then moved into place the same way.
Error moveFile(const std::string& src, const std::string& dst);

// The one road by which results reach the output folder; one per request.
struct publisher {
  std::vector<std::string> saved;  // final paths published, in order
  std::vector<std::string> dirs;   // folders made through mkdir, in order

  // Creates `dir` with missing parents; errors come worded by saveErr.
  Error mkdir(const std::string& dir);
  // Checks the staged result (present, not empty, a readable PDF with pages
  // when `final` ends in ".pdf"), moves it to `final` and records it.
  Error add(const std::string& staged, const std::string& final);
  // Removes what was published and the folders made (only when empty).
  void rollback();
};

// Seam for tests: replaces the no-replace rename that moveFile tries first,
// so a test can force the copy path. Pass nullptr to restore the default.
using RenameFn = int (*)(const char* from, const char* to);
void setRenameForTesting(RenameFn fn);

}  // namespace vellora
