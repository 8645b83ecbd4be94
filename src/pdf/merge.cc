#include "pdf/merge.h"

#include <qpdf/QPDFOutlineDocumentHelper.hh>

#include <functional>
#include <future>
#include <set>

#include "pdf/outline.h"
#include "pdf/pages.h"
#include "pdf/qpdf_edge.h"
#include "platform/files.h"

namespace vellora {
namespace {

// An input read and its pages' objects parsed, ready to be copied.
struct OpenedInput {
  std::unique_ptr<QPDF> q;
  std::vector<QPDFPageObjectHelper> pages;
};

// Parses every object reachable from `h` that `seen` does not hold yet.
void parseReachable(QPDFObjectHandle h, std::set<QPDFObjGen>& seen, const ConvContext& ctx) {
  std::vector<QPDFObjectHandle> todo{std::move(h)};
  while (!todo.empty()) {
    QPDFObjectHandle o = std::move(todo.back());
    todo.pop_back();
    if (o.isIndirect() && !seen.insert(o.getObjGen()).second) continue;
    if ((seen.size() & 255) == 0) stopIfEnded(ctx);
    if (o.isStream()) {
      todo.push_back(o.getDict());
    } else if (o.isArray()) {
      for (int i = 0; i < o.getArrayNItems(); ++i) todo.push_back(o.getArrayItem(i));
    } else if (o.isDictionary()) {
      for (const auto& k : o.getKeys()) {
        // Parents lead back up the page tree, to every other page.
        if (k != "/Parent") todo.push_back(o.getKey(k));
      }
    }
  }
}

// Opens the input at `path`, or takes what the intake check read of it,
// and parses what copying its pages will read. Runs on its own thread: the
// document is handed over whole when done.
OpenedInput readInput(const std::string& path, const PdfConf& c, const ConvContext& ctx,
                      CheckedPDF* checked) {
  stopIfEnded(ctx);
  OpenedInput in;
  in.q = openChecked(path, c, checked);
  in.pages = copyablePages(*in.q);
  std::set<QPDFObjGen> seen;
  for (auto& page : in.pages) parseReachable(page.getObjectHandle(), seen, ctx);
  return in;
}

}  // namespace

Error mergePDFs(const std::vector<std::string>& paths, const std::vector<std::string>& titles,
                const std::string& out, const PdfConf& c, const ConvContext& ctx,
                const std::function<void(const std::string&)>& written,
                const std::vector<CheckedPDF*>& checked) {
  return guarded([&] {
    auto checkedOf = [&](size_t i) { return i < checked.size() ? checked[i] : nullptr; };
    QPDF merged;
    merged.emptyPDF();
    // The inputs' streams are copied from their files while the merged file
    // is written, so every input stays open until then.
    std::vector<std::unique_ptr<QPDF>> inputs;
    std::vector<Mark> marks;
    // Each input is read on a thread of its own while the one before it is
    // copied: reading the objects is about half of the copy's time. A read
    // that fails reports when its input's turn comes, as it would in order.
    // Without a thread to spare, an input is read when its turn comes.
    const auto policy = std::launch::async | std::launch::deferred;
    std::future<OpenedInput> next;
    if (!paths.empty())
      next = std::async(policy, readInput, std::cref(paths[0]), std::cref(c), std::cref(ctx),
                        checkedOf(0));
    for (size_t i = 0; i < paths.size(); ++i) {
      stopIfEnded(ctx);
      OpenedInput in = next.get();
      if (i + 1 < paths.size())
        next = std::async(policy, readInput, std::cref(paths[i + 1]), std::cref(c), std::cref(ctx),
                          checkedOf(i + 1));
      QPDF* q = in.q.get();
      std::map<QPDFObjGen, QPDFObjectHandle> pageMap;
      QPDFObjectHandle first = QPDFObjectHandle::newNull();
      copyPages(in.pages, merged, nullptr, ctx, &pageMap, &first);
      Mark m;
      m.title = i < titles.size() ? titles[i] : fileName(paths[i]);
      if (!first.isNull()) {
        m.dest = QPDFObjectHandle::newArray(
            {first, QPDFObjectHandle::newName("/XYZ"), QPDFObjectHandle::newNull(),
             QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull()});
      }
      QPDFOutlineDocumentHelper outlines(*q);
      if (outlines.hasOutlines()) {
        readMarks(outlines.getTopLevelOutlines(), pageMap, 0, ctx, &m.kids);
      }
      marks.push_back(std::move(m));
      inputs.push_back(std::move(in.q));
    }
    writeOutline(merged, marks);
    writeThenFlush(merged, out, ctx, nullptr, written);
  });
}

}  // namespace vellora
