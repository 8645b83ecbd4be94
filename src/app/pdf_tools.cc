#include "app/pdf_tools.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "app/tool_request.h"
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
#include "platform/paths.h"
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

// What a chunk file name says about its pages: "000_3-4.pdf" gives "3-4".
std::string rangeLabel(std::string name) {
  if (name.ends_with(".pdf")) name.resize(name.size() - 4);
  size_t under = name.rfind('_');
  return under == std::string::npos ? name : name.substr(under + 1);
}

// The ".pdf" files the split wrote into `dir`, in plain byte order of their
// names (so "000_10.pdf" comes before "000_2.pdf").
std::vector<std::string> chunkNames(const std::string& dir) {
  std::vector<std::string> names, all;
  listFolder(dir, &all);
  for (auto& name : all)
    if (name.ends_with(".pdf")) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  return names;
}

// The page list of `field` as selection tokens; `empty` is the error for a
// list with nothing in it ("" when an empty list selects every page).
Error pageTokens(const std::string& field, const char* empty, std::vector<std::string>* tokens) {
  const std::string pages = trimPageList(field);
  if (pages.empty()) return *empty ? Error(empty) : Error();
  if (pageSelection(pages, tokens))
    return errorf("couldn't read page list %s", quoteShort(pages).c_str());
  return Error();
}

// Split, "Extract pages": the same pages of every input into
// "<name> - pages <list>.pdf".
void extractFromEach(toolRequest& run, httplib::Response& res) {
  Uploads& up = run.up;
  // The page list is the same for every input: it is read once, and its
  // errors come before anything is published, as they would at the first
  // input.
  std::vector<std::string> tokens;
  if (!up.files.empty())
    if (Error e = pageTokens(up.field("pages"), "enter the pages to extract, e.g. 1-3,5", &tokens))
      return jsonErr(res, e);
  // The label is the list as typed with commas as underscores and without
  // white space: "1-3, 5" gives "1-3_5"; a long one is cut to keep the
  // name within what a file system holds.
  const std::string label = pageListLabel(tokens);
  for (size_t i = 0; i < up.files.size(); ++i) {
    Upload& f = up.files[i];
    const std::string& name = f.name;
    const std::string out = joinPath(up.workspace, format("x%zu.pdf", i));
    if (Error e = extractPages(f.path, out, tokens, conf(), *run.ctx, &f.checked))
      return jsonErr(res, e.wrap(format("extract from %s failed: ", quote(name).c_str())));
    if (Error e = run.pub.add(out, run.dir, baseName(name), format(" - pages %s.pdf", label.c_str())))
      return jsonErr(res, e);
  }
  run.finish(res, format("%zu file(s) created", run.pub.saved.size()));
}

// Split, "Every N pages": each input cut into chunks of `span` pages in a
// "<name> - split" sub-folder of its own.
void splitEach(toolRequest& run, httplib::Response& res) {
  Uploads& up = run.up;
  const int64_t span = spanFrom(up.field("span"));
  std::string replyDir = run.dir;
  for (size_t i = 0; i < up.files.size(); ++i) {
    Upload& f = up.files[i];
    const std::string& name = f.name;
    const std::string base = baseName(name);
    const std::string work = joinPath(up.workspace, format("split%zu", i));
    if (Error e = makeFolders(work)) return jsonErr(res, e);
    // Each chunk is checked for publishing while the next is written.
    auto check = [&](const std::string& chunk) { run.pub.checkAhead(chunk); };
    if (Error e = splitPDF(f.path, work, span, conf(), *run.ctx, check, &f.checked))
      return jsonErr(res, e.wrap(format("split of %s failed: ", quote(name).c_str())));
    std::vector<std::string> chunks = chunkNames(work);
    if (chunks.empty())
      return jsonErr(res, errorf("split of %s produced no files", quote(name).c_str()));
    std::string sub;
    if (Error e = run.pub.mkdir(run.dir, base, " - split", &sub)) return jsonErr(res, e);
    for (const auto& chunk : chunks) {
      const std::string tail = format(" - page %s.pdf", rangeLabel(chunk).c_str());
      if (Error e = run.pub.add(work + pathSeparator() + chunk, sub, base, tail)) return jsonErr(res, e);
    }
    if (up.files.size() == 1) replyDir = sub;
  }
  run.finish(res, replyDir, format("%zu file(s) created", run.pub.saved.size()));
}

}  // namespace

void handleMerge(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  Error err = run.open(Inputs::kPDFs, [](const Uploads& up) {
    return up.files.size() < 2 ? Error("add at least two PDFs to merge") : Error();
  });
  if (err) return jsonErr(res, err);
  Uploads& up = run.up;

  // Each input's bookmark carries the name the user knows it by, not the
  // neutral name it was saved under.
  std::vector<std::string> paths, titles;
  std::vector<CheckedPDF*> checked;
  for (Upload& f : up.files) {
    paths.push_back(f.path);
    titles.push_back(baseName(f.name));
    checked.push_back(&f.checked);
  }
  const std::string merged = joinPath(up.workspace, "merged.pdf");
  // The result is checked for publishing while it is flushed.
  auto check = [&](const std::string& out) { run.pub.checkAhead(out); };
  if (Error e = mergePDFs(paths, titles, merged, conf(), *run.ctx, check, checked))
    return jsonErr(res, e.wrap("merge failed: "));
  if (Error e = run.pub.add(merged, run.dir, baseName(up.files[0].name), " - merged.pdf"))
    return jsonErr(res, e);
  run.finish(res, format("%zu files merged", up.files.size()));
}

void handleSplit(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  if (Error e = run.open(Inputs::kPDFs)) return jsonErr(res, e);
  if (run.up.field("mode") == "range") return extractFromEach(run, res);
  splitEach(run, res);
}

void handleCompress(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  if (Error e = run.open(Inputs::kPDFs)) return jsonErr(res, e);
  Uploads& up = run.up;
  const Pictures pictures = picturesFrom(up.field("pictures"));

  int64_t before = 0, after = 0;
  for (size_t i = 0; i < up.files.size(); ++i) {
    Upload& f = up.files[i];
    const std::string& path = f.path;
    const std::string& name = f.name;
    const std::string out = joinPath(up.workspace, format("c%zu.pdf", i));
    const int64_t in = fileSize(path);
    InputState state = InputState::kSound;
    // Never hand back a larger file than a sound one that came in: when the
    // rewrite gains nothing, the (prepared) input is published as it is. An
    // input that had to be repaired to be read would hand its damage back,
    // so its sound rewrite is published even when it is larger.
    auto keeps = [&](int64_t rewrittenSize) {
      return rewrittenSize < in || state == InputState::kRepaired;
    };
    // The rewrite is checked for publishing while it is flushed.
    auto check = [&](const std::string& rewritten) {
      if (keeps(fileSize(rewritten))) run.pub.checkAhead(rewritten);
    };
    if (Error e = optimizePDF(path, out, conf(), *run.ctx, &state, check, &f.checked,
                              pictures))
      return jsonErr(res, e.wrap(format("compressing %s failed: ", quote(name).c_str())));
    const int64_t opt = fileSize(out);
    const bool rewrite = keeps(opt);
    // The input itself is published only once it is on the disk.
    if (!rewrite)
      if (Error e = run.up.settle()) return jsonErr(res, e);
    if (Error e = run.pub.add(rewrite ? out : path, run.dir, baseName(name), " - compressed.pdf"))
      return jsonErr(res, e);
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
  run.finish(res, note);
}

void handleRotate(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  int64_t angle = 90;
  std::vector<std::string> tokens;
  Error err = run.open(Inputs::kPDFs, [&](const Uploads& up) {
    angle = angleFrom(up.field("degrees"));
    // A bad page list is reported before any input is looked at.
    return pageTokens(up.field("pages"), "", &tokens);
  });
  if (err) return jsonErr(res, err);
  Uploads& up = run.up;

  for (size_t i = 0; i < up.files.size(); ++i) {
    Upload& f = up.files[i];
    const std::string& name = f.name;
    const std::string out = joinPath(up.workspace, format("r%zu.pdf", i));
    if (Error e = rotatePDF(f.path, out, angle, tokens, conf(), *run.ctx, &f.checked))
      return jsonErr(res, e.wrap(format("rotating %s failed: ", quote(name).c_str())));
    if (Error e = run.pub.add(out, run.dir, baseName(name), " - rotated.pdf"))
      return jsonErr(res, e);
  }
  run.finish(res, format("rotated %lld°", static_cast<long long>(angle)));
}

}  // namespace vellora
