#include "pdf/repair.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "pdf/check.h"
#include "pdf/qpdf_edge.h"
#include "pdf/security.h"
#include "platform/files.h"

namespace vellora {

const std::vector<RepairLevel>& repairLevels() {
  static const std::vector<RepairLevel> levels = {
      {"embedded attachments", {"/AF"}, {"/EmbeddedFiles", "/JavaScript"}, {"/AF"}},
      {"attachments, document metadata and accessibility tags",
       {"/AF", "/Metadata", "/StructTreeRoot", "/MarkInfo", "/OpenAction", "/AA", "/PieceInfo"},
       {"/EmbeddedFiles", "/JavaScript"},
       {"/AF", "/StructParents", "/PieceInfo", "/Metadata"}},
  };
  return levels;
}

namespace {

// At most this much of kept files' documents is held (see PrepareOptions).
constexpr int64_t kKeptBytes = int64_t{256} << 20;

bool endedByContext(const Error& err) {
  return err.kind() == ErrorKind::kDeadline || err.kind() == ErrorKind::kCancelled;
}

bool looksProtected(const Error& err) {
  if (err.kind() == ErrorKind::kPassword) return true;
  std::string lower = err.message();
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lower.find("password") != std::string::npos ||
         err.message().find("encrypt") != std::string::npos;
}

}  // namespace

void stripPageEntries(const ConvContext& ctx, PdfDoc& doc, const RepairLevel& level) {
  int count = doc.pageCount();
  for (int n = 1; n <= count; ++n) {
    // A stopped context surfaces at the write that follows; here it only
    // cuts the loop short.
    if (ctx.check()) return;
    PdfDict page;
    if (doc.page(n, &page)) continue;
    for (const auto& key : level.page) {
      if (page.has(key)) page.remove(key);
    }
  }
}

Error stripPDF(const ConvContext& ctx, const std::string& in, const std::string& out,
               const RepairLevel& level, const PdfConf& c) {
  PdfDoc doc;  // closes the file it read on every way out
  if (Error err = readPDF(in, c, ctx, &doc)) return err;
  PdfDict cat;
  if (Error err = doc.catalog(&cat)) return err;
  if (cat.has("/Names")) {
    PdfDict names;
    if (!cat.dict("/Names", &names)) {
      for (const auto& key : level.names) {
        if (names.has(key)) names.remove(key);
      }
      if (names.empty()) cat.remove("/Names");
    }
  }
  for (const auto& key : level.catalogue) {
    if (cat.has(key)) cat.remove(key);
  }
  stripPageEntries(ctx, doc, level);
  return writePDF(doc, out, c, ctx);
}

namespace {

// What preparePDF does once the first validation of `path` (opened with
// `c`) gave `first`; `beforeRepair` as for preparePDFs.
Error prepareChecked(const ConvContext& ctx, const std::string& path, const std::string& name,
                     const Error& first, std::string* warning,
                     const std::function<Error()>& beforeRepair = nullptr,
                     const PdfConf& c = conf()) {
  warning->clear();
  if (!first) return Error();
  // A stopped conversion says so; calling the file damaged would be wrong.
  if (endedByContext(first)) return first;
  if (looksProtected(first)) return passwordProtected(quote(name));
  if (first.kind() == ErrorKind::kNoPages) return errorf("%s has no pages", quote(name).c_str());
  if (beforeRepair)
    if (Error err = beforeRepair()) return err;
  const std::string copy = path + ".fixed.pdf";
  for (const auto& level : repairLevels()) {
    if (stripPDF(ctx, path, copy, level, c)) break;
    if (!validatePDF(copy, c, ctx)) {
      if (int err = replaceFile(copy, path)) {
        removeFile(copy);
        return pathError("rename", copy, err);
      }
      *warning = format("%s: %s couldn't be carried over", name.c_str(), level.label);
      return Error();
    }
    removeFile(copy);
  }
  if (Error stopped = ctx.check()) return stopped;
  return errorf("%s is damaged or uses features Vellora can't process (%s)", quote(name).c_str(),
                damageCause(first).c_str());
}

// The form of `typed` that opens the file at `path`, into *password (see
// openingPassword); the user's error for a file it does not open and for one
// without encryption. A file that cannot be read at all is left to the
// check, which names its damage.
Error findPassword(const ConvContext& ctx, const std::string& path, const std::string& name,
                   const std::string& typed, std::string* password) {
  bool encrypted = false;
  Error err = openingPassword(path, typed, conf(), ctx, password, &encrypted);
  if (endedByContext(err)) return err;
  if (err.kind() == ErrorKind::kPassword)
    return errorf("the password for %s is not right", quote(name).c_str());
  if (err) {
    *password = typed;
    return Error();
  }
  if (!encrypted) return errorf("%s has no password", quote(name).c_str());
  return Error();
}

// The first validation of each of `paths`, two files at a time, into
// `first`; `checked[i]` tells which were done. Validation only reads, so
// the order does not matter; after a failure, the files behind it are left
// alone, as the caller stops there.
void validateAll(const ConvContext& ctx, const std::vector<std::string>& paths,
                 std::vector<Error>* first, std::vector<char>* checked) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> failedAt{paths.size()};
  auto work = [&] {
    for (size_t i; (i = next++) < paths.size() && i < failedAt;) {
      Error err = validatePDF(paths[i], conf(), ctx);
      if (err) {
        size_t at = failedAt.load();
        while (i < at && !failedAt.compare_exchange_weak(at, i)) {
        }
      }
      (*first)[i] = std::move(err);
      (*checked)[i] = 1;
    }
  };
  std::thread helper;
  try {
    helper = std::thread(work);
  } catch (const std::system_error&) {
    // No thread to spare: this one does them all.
  }
  work();
  if (helper.joinable()) helper.join();
}

}  // namespace

Error preparePDF(const ConvContext& ctx, const std::string& path, const std::string& name,
                 std::string* warning) {
  return prepareChecked(ctx, path, name, validatePDF(path, conf(), ctx), warning);
}

Error preparePDFs(const ConvContext& ctx, const std::vector<std::string>& paths,
                  const std::vector<std::string>& names, std::vector<std::string>* warnings,
                  const PrepareOptions& options) {
  warnings->clear();
  const bool keeps = !options.kept.empty();
  int64_t keptBytes = 0;
  // The first check of the i-th file.
  auto validate = [&](size_t i, const PdfConf& c) {
    CheckedPDF* kept = i < options.kept.size() ? options.kept[i] : nullptr;
    if (kept) {
      const int64_t size = fileSize(paths[i]);
      if (keptBytes + size <= kKeptBytes) {
        Error err = validateKept(paths[i], c, ctx, kept);
        if (!err) keptBytes += size;
        return err;
      }
    }
    return validatePDF(paths[i], c, ctx);
  };
  std::vector<Error> first(paths.size());
  std::vector<char> checked(paths.size(), 0);
  if (paths.size() > 1 && !keeps && !options.password) validateAll(ctx, paths, &first, &checked);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& name = i < names.size() ? names[i] : paths[i];
    PdfConf c = conf();
    if (options.password) {
      if (Error err = findPassword(ctx, paths[i], name, *options.password, &c.password)) return err;
      if (i < options.kept.size() && options.kept[i]) options.kept[i]->setPassword(c.password);
    }
    if (!checked[i]) first[i] = validate(i, c);
    std::string warning;
    if (Error err =
            prepareChecked(ctx, paths[i], name, first[i], &warning, options.beforeRepair, c))
      return err;
    if (!warning.empty()) warnings->push_back(std::move(warning));
  }
  return Error();
}

std::string shortErr(const Error& err) {
  std::string text = err.message();
  size_t colon = text.rfind(": ");
  if (colon != std::string::npos && colon > 0 && text.size() - colon < 160) {
    text = text.substr(colon + 2);
  }
  if (text.size() > 160) {
    text.resize(160);
    text += "\u2026";
  }
  return text;
}

std::string damageCause(const Error& err) {
  // Texts of the library (and of our own checker) that only say, in the
  // reader's terms, that the file cannot be understood as a document.
  static const struct {
    const char* text;
    const char* cause;
  } kCauses[] = {
      {"unable to find trailer dictionary", "the file's structure is broken"},
      {"unable to find /Root dictionary", "the file's structure is broken"},
      {"the document has no catalogue", "the file's structure is broken"},
      {"Loop detected in /Pages structure", "its page list loops"},
      {"the document has no page tree", "its page list is missing"},
      {"is not a page", "its page list is broken"},
  };
  for (const auto& c : kCauses) {
    if (err.message().find(c.text) != std::string::npos) return c.cause;
  }
  return shortErr(err);
}

std::string withFixes(const std::string& note, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return note;
  std::string out = note + " \u00b7 ";
  for (size_t i = 0; i < warnings.size(); ++i) {
    if (i > 0) out += "; ";
    out += warnings[i];
  }
  return out;
}

}  // namespace vellora
