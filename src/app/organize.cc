// "/api/organize": pages of one or more PDFs in the order a plan gives.
#include <nlohmann/json.hpp>

#include <limits>

#include "app/pdf_tools.h"
#include "app/tool_request.h"
#include "output/names.h"
#include "output/publisher.h"
#include "pdf/conf.h"
#include "pdf/organize.h"
#include "platform/paths.h"
#include "server/reply.h"

namespace vellora {
namespace {

constexpr size_t kMostPlacedPages = 100000;

// The `plan` field: a JSON array of 1 to 100,000 objects {"file": F,
// "page": P, "turn": T}, F an upload's position from 0, P a page from 1, T
// an optional multiple of 90. Anything else is refused with one sentence,
// before any input is read.
Error readPlan(const std::string& field, size_t files, std::vector<PlacedPage>* plan) {
  const Error unread("couldn't read the page order");
  nlohmann::json v = nlohmann::json::parse(field, nullptr, false);
  if (v.is_discarded() || !v.is_array() || v.empty() || v.size() > kMostPlacedPages) return unread;
  auto whole = [](const nlohmann::json& n, int64_t lo, int64_t hi, int64_t* out) {
    if (!n.is_number_integer()) return false;
    if (n.is_number_unsigned()) {
      const uint64_t u = n.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return false;
      *out = static_cast<int64_t>(u);
    } else {
      *out = n.get<int64_t>();
    }
    return *out >= lo && *out <= hi;
  };
  plan->reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_object() || !item.contains("file") || !item.contains("page")) return unread;
    int64_t file = 0, page = 0, turn = 0;
    if (!whole(item["file"], 0, static_cast<int64_t>(files) - 1, &file)) return unread;
    if (!whole(item["page"], 1, std::numeric_limits<int>::max(), &page)) return unread;
    if (item.contains("turn") && (!whole(item["turn"], std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max(), &turn) ||
                                  turn % 90 != 0))
      return unread;
    plan->push_back({static_cast<int>(file), static_cast<int>(page), turn});
  }
  return Error();
}

}  // namespace

void handleOrganize(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  std::vector<PlacedPage> plan;
  Error err = run.open(Inputs::kPDFs, [&](const Uploads& up) {
    // A plan that cannot be read is refused before any input is looked at.
    return readPlan(up.field("plan"), up.files.size(), &plan);
  });
  if (err) return jsonErr(res, err);
  Uploads& up = run.up;
  std::vector<std::string> paths, names;
  std::vector<CheckedPDF*> checked;
  for (Upload& f : up.files) {
    paths.push_back(f.path);
    names.push_back(f.name);
    checked.push_back(&f.checked);
  }
  const std::string out = joinPath(up.workspace, "organized.pdf");
  auto check = [&](const std::string& result) { run.pub.checkAhead(result); };
  if (Error e = organizePDF(paths, names, plan, out, conf(), *run.ctx, check, checked))
    return jsonErr(res, e);
  if (Error e = run.pub.add(out, run.dir, baseName(up.files[0].name), " - organized.pdf"))
    return jsonErr(res, e);
  run.finish(res, format("%zu pages", plan.size()));
}

}  // namespace vellora
