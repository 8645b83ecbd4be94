// The intake check every server-side PDF tool runs before touching its
// inputs: each saved upload must pass validation; a file that needs a
// password is refused; a damaged one gets up to two repair attempts, each
// dropping a fixed set of optional document parts. A rescued file is
// replaced in place by its repaired copy, and the tool's note later says
// what was dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pdf/check.h"
#include "pdf/document.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// One repair level: what the user is told was dropped, and the entries
// removed from the catalogue, from its /Names dictionary and from every page.
struct RepairLevel {
  const char* label;
  std::vector<std::string> catalogue;
  std::vector<std::string> names;
  std::vector<std::string> page;
};

// The two levels, in the order they are tried.
const std::vector<RepairLevel>& repairLevels();

// How preparePDFs goes about its checks.
struct PrepareOptions {
  // Runs before a repair replaces a file; an error it gives is returned.
  std::function<Error()> beforeRepair;
  // When given (one entry per file), *kept[i] holds the document the check
  // of the i-th file read when that file passed as it came (see
  // validateKept), as long as the kept files together stay within 256 MiB;
  // a null entry keeps nothing of its file. A kept file is checked on one
  // thread, where the checks otherwise take two (two files at a time, or a
  // large file in two halves).
  std::vector<CheckedPDF*> kept;
  // For a tool that takes encrypted files: every file must be encrypted and
  // is opened with this password (the form of it that openingPassword finds,
  // which goes to *kept[i] as well). A file it does not open fails with
  // "the password for %q is not right", one without encryption with "%q has
  // no password"; the rest of the check is as for any file.
  const std::string* password = nullptr;
};

// Checks every saved upload in order (paths and sent names side by side)
// and stops at the first that fails. Gives the repair warnings of the
// rescued files, in upload order.
Error preparePDFs(const ConvContext& ctx, const std::vector<std::string>& paths,
                  const std::vector<std::string>& names, std::vector<std::string>* warnings,
                  const PrepareOptions& options = {});

// Checks one saved upload; *warning is "" unless a repair rescued it. A
// file that needs a password, one without pages and one that no repair
// rescues each fail with their own message naming `name`.
Error preparePDF(const ConvContext& ctx, const std::string& path, const std::string& name,
                 std::string* warning);

// Reads `in` (opened with `c`), drops the level's entries and writes the
// result to `out`, without encryption.
Error stripPDF(const ConvContext& ctx, const std::string& in, const std::string& out,
               const RepairLevel& level, const PdfConf& c = conf());

// Drops the level's page entries from every page's own dictionary.
void stripPageEntries(const ConvContext& ctx, PdfDoc& doc, const RepairLevel& level);

// A library error shortened for the "damaged" message: the part after the
// last ": " when that is short, and never more than 160 bytes plus "…".
std::string shortErr(const Error& err);

// The cause that the "damaged" message names for a failed check: the
// common structural errors of the library and of the checker in plain words
// ("the file's structure is broken", "its page list loops", "its page list
// is missing", "its page list is broken"), any other error in its own
// words, shortened by shortErr.
std::string damageCause(const Error& err);

// `note`, followed by " · " and the warnings joined by "; " when there are
// any.
std::string withFixes(const std::string& note, const std::vector<std::string>& warnings);

}  // namespace vellora
