#include "app/pdf_tools.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "output/folders.h"
#include "output/names.h"
#include "output/publisher.h"
#include "pdf/document.h"
#include "pdf/merge.h"
#include "pdf/optimize.h"
#include "pdf/page_list.h"
#include "pdf/repair.h"
#include "pdf/rotate.h"
#include "pdf/split.h"
#include "platform/files.h"
#include "server/intake.h"
#include "server/reply.h"

namespace vellora {
namespace {

// How a form field reads as a whole number: an optional sign and digits,
// nothing else.
enum class Whole { kOk, kInvalid, kTooLarge, kTooSmall };

Whole parseWhole(std::string_view s, int64_t* out) {
  *out = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Whole::kInvalid;
  uint64_t v = 0;
  bool overflow = false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return Whole::kInvalid;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (overflow || v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return negative ? Whole::kTooSmall : Whole::kTooLarge;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return Whole::kOk;
}

// Pages per chunk: anything that is not a plain whole number counts as 0,
// too large a number as the largest, and everything below 1 becomes 1.
int64_t spanFrom(const std::string& field) {
  int64_t v = 0;
  switch (parseWhole(field, &v)) {
    case Whole::kOk:
      break;
    case Whole::kInvalid:
      v = 0;
      break;
    case Whole::kTooLarge:
      v = std::numeric_limits<int64_t>::max();
      break;
    case Whole::kTooSmall:
      v = std::numeric_limits<int64_t>::min();
      break;
  }
  return std::max<int64_t>(v, 1);
}

// The angle to turn by: a non-zero multiple of 90 as sent, else 90.
int64_t angleFrom(const std::string& field) {
  int64_t v = 0;
  if (parseWhole(field, &v) != Whole::kOk || v == 0 || v % 90 != 0) return 90;
  return v;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// What a chunk file name says about its pages: "000_3-4.pdf" gives "3-4".
std::string rangeLabel(std::string name) {
  if (endsWith(name, ".pdf")) name.resize(name.size() - 4);
  size_t under = name.rfind('_');
  return under == std::string::npos ? name : name.substr(under + 1);
}

// The ".pdf" files the split wrote into `dir`, in plain byte order of their
// names (so "000_10.pdf" comes before "000_2.pdf").
std::vector<std::string> chunkNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (endsWith(name, ".pdf")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What every PDF tool holds while it works: the saved uploads in their
// workspace (removed when this goes), the conversion context and the repair
// warnings of the intake check.
struct PdfRequest {
  Uploads up;
  std::unique_ptr<ConvContext> ctx;
  std::vector<std::string> fixes;
};

// The common start of the PDF tools: intake; then `check`, which may refuse
// the options before any PDF is read; then the conversion context and the
// intake check of every PDF.
Error startPDFTool(Request& req, PdfRequest* run,
                   const std::function<Error(const Uploads&)>& check = nullptr) {
  if (Error err = saveUploads(req, &run->up)) return err;
  if (check)
    if (Error e = check(run->up)) return e;
  run->ctx = convCtx(req);
  return preparePDFs(*run->ctx, run->up.paths, run->up.names, &run->fixes);
}

}  // namespace

void handleMerge(Request& req, httplib::Response& res) {
  PdfRequest run;
  Error err = startPDFTool(req, &run, [](const Uploads& up) {
    return up.paths.size() < 2 ? Error("add at least two PDFs to merge") : Error();
  });
  if (err) return jsonErr(res, err);
  Uploads& up = run.up;
  auto& ctx = run.ctx;
  const auto& fixes = run.fixes;

  // Each input's bookmark carries the name the user knows it by, not the
  // neutral name it was saved under.
  std::vector<std::string> titles;
  for (const auto& name : up.names) titles.push_back(baseName(name));
  const std::string merged = up.workspace + "/merged.pdf";
  if (Error e = mergePDFs(up.paths, titles, merged, conf(), *ctx)) {
    return jsonErr(res, e.wrap("merge failed: "));
  }

  const std::string dir = targetDir(req, up);
  publisher pub;
  if (Error e = pub.add(merged, dir, baseName(up.names[0]), " - merged.pdf")) {
    return jsonErr(res, e);
  }
  done(res, pub.saved, dir, withFixes(format("%zu files merged", up.paths.size()), fixes));
}

void handleSplit(Request& req, httplib::Response& res) {
  PdfRequest run;
  if (Error e = startPDFTool(req, &run)) return jsonErr(res, e);
  Uploads& up = run.up;
  auto& ctx = run.ctx;
  const auto& fixes = run.fixes;

  const std::string dir = targetDir(req, up);
  const bool extract = up.field("mode") == "range";
  publisher pub;
  std::string replyDir = dir;
  auto fail = [&](const Error& e) {
    pub.rollback();
    jsonErr(res, e);
  };

  // The page list is the same for every input: it is read once, and its
  // errors come before anything is published, as they would at the first
  // input.
  std::vector<std::string> tokens;
  std::string label;
  if (extract && !up.paths.empty()) {
    const std::string pages = trimPageList(up.field("pages"));
    if (pages.empty()) return fail(Error("enter the pages to extract, e.g. 1-3,5"));
    if (pageSelection(pages, &tokens)) {
      return fail(errorf("couldn't read page list %s", quoteShort(pages).c_str()));
    }
    // The label is the list as typed with commas as underscores and without
    // white space: "1-3, 5" gives "1-3_5"; a long one is cut to keep the
    // name within what a file system holds.
    label = pageListLabel(tokens);
  }

  for (size_t i = 0; i < up.paths.size(); ++i) {
    const std::string& path = up.paths[i];
    const std::string& name = up.names[i];
    const std::string base = baseName(name);
    if (extract) {
      const std::string out = up.workspace + format("/x%zu.pdf", i);
      if (Error e = extractPages(path, out, tokens, conf(), *ctx)) {
        return fail(e.wrap(format("extract from %s failed: ", quote(name).c_str())));
      }
      if (Error e = pub.add(out, dir, base, format(" - pages %s.pdf", label.c_str()))) {
        return fail(e);
      }
      continue;
    }

    const int64_t span = spanFrom(up.field("span"));
    const std::string work = up.workspace + format("/split%zu", i);
    if (Error e = makeFolders(work)) return fail(e);
    if (Error e = splitPDF(path, work, span, conf(), *ctx)) {
      return fail(e.wrap(format("split of %s failed: ", quote(name).c_str())));
    }
    std::vector<std::string> chunks = chunkNames(work);
    if (chunks.empty()) return fail(errorf("split of %s produced no files", quote(name).c_str()));
    std::string sub;
    if (Error e = pub.mkdir(dir, base, " - split", &sub)) return fail(e);
    for (const auto& chunk : chunks) {
      const std::string tail = format(" - page %s.pdf", rangeLabel(chunk).c_str());
      if (Error e = pub.add(work + "/" + chunk, sub, base, tail)) return fail(e);
    }
    if (up.paths.size() == 1) replyDir = sub;
  }
  done(res, pub.saved, replyDir, withFixes(format("%zu file(s) created", pub.saved.size()), fixes));
}

void handleCompress(Request& req, httplib::Response& res) {
  PdfRequest run;
  if (Error e = startPDFTool(req, &run)) return jsonErr(res, e);
  Uploads& up = run.up;
  auto& ctx = run.ctx;
  const auto& fixes = run.fixes;

  const std::string dir = targetDir(req, up);
  publisher pub;
  int64_t before = 0, after = 0;
  for (size_t i = 0; i < up.paths.size(); ++i) {
    const std::string& path = up.paths[i];
    const std::string& name = up.names[i];
    const std::string out = up.workspace + format("/c%zu.pdf", i);
    InputState state = InputState::kSound;
    if (Error e = optimizePDF(path, out, conf(), *ctx, &state)) {
      pub.rollback();
      return jsonErr(res, e.wrap(format("compressing %s failed: ", quote(name).c_str())));
    }
    const int64_t in = fileSize(path);
    const int64_t opt = fileSize(out);
    // Never hand back a larger file than a sound one that came in: when the
    // rewrite gains nothing, the (prepared) input is published as it is. An
    // input that had to be repaired to be read would hand its damage back,
    // so its sound rewrite is published even when it is larger.
    const bool rewrite = opt < in || state == InputState::kRepaired;
    if (Error e = pub.add(rewrite ? out : path, dir, baseName(name), " - compressed.pdf")) {
      pub.rollback();
      return jsonErr(res, e);
    }
    before += in;
    after += rewrite ? opt : in;
  }
  std::string note = format("%s → %s", human(before).c_str(), human(after).c_str());
  if (before > 0 && after < before) {
    double saved = 100.0 * static_cast<double>(before - after) / static_cast<double>(before);
    note += format(" (%.0f%% smaller)", saved);
  } else {
    note += " (already well optimized)";
  }
  done(res, pub.saved, dir, withFixes(note, fixes));
}

void handleRotate(Request& req, httplib::Response& res) {
  PdfRequest run;
  int64_t angle = 90;
  std::vector<std::string> tokens;
  Error err = startPDFTool(req, &run, [&](const Uploads& up) {
    angle = angleFrom(up.field("degrees"));
    // A bad page list is reported before any input is looked at.
    const std::string pages = trimPageList(up.field("pages"));
    if (!pages.empty() && pageSelection(pages, &tokens))
      return errorf("couldn't read page list %s", quoteShort(pages).c_str());
    return Error();
  });
  if (err) return jsonErr(res, err);
  Uploads& up = run.up;
  auto& ctx = run.ctx;
  const auto& fixes = run.fixes;

  const std::string dir = targetDir(req, up);
  publisher pub;
  for (size_t i = 0; i < up.paths.size(); ++i) {
    const std::string& name = up.names[i];
    const std::string out = up.workspace + format("/r%zu.pdf", i);
    if (Error e = rotatePDF(up.paths[i], out, angle, tokens, conf(), *ctx)) {
      pub.rollback();
      return jsonErr(res, e.wrap(format("rotating %s failed: ", quote(name).c_str())));
    }
    if (Error e = pub.add(out, dir, baseName(name), " - rotated.pdf")) {
      pub.rollback();
      return jsonErr(res, e);
    }
  }
  done(res, pub.saved, dir,
       withFixes(format("rotated %lld°", static_cast<long long>(angle)), fixes));
}

}  // namespace vellora
