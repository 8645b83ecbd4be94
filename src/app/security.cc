// "/api/unlock" and "/api/protect": a PDF's password taken off, or put on.
#include "pdf/security.h"

#include "app/pdf_tools.h"
#include "app/tool_request.h"
#include "output/names.h"
#include "output/publisher.h"
#include "pdf/conf.h"
#include "platform/paths.h"
#include "server/reply.h"

namespace vellora {
namespace {

// "unlocked 1 file", "protected 3 files".
std::string filesNote(const char* done, size_t count) {
  return format("%s %zu %s", done, count, count == 1 ? "file" : "files");
}

}  // namespace

void handleUnlock(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  // The intake opens every input with the password, or refuses the request.
  if (Error e = run.open(Inputs::kLockedPDFs)) return jsonErr(res, e);
  Uploads& up = run.up;
  for (size_t i = 0; i < up.files.size(); ++i) {
    Upload& f = up.files[i];
    const std::string out = joinPath(up.workspace, format("u%zu.pdf", i));
    // The result is checked for publishing while it is flushed.
    auto check = [&](const std::string& result) { run.pub.checkAhead(result); };
    if (Error e = unlockPDF(f.path, out, conf(), *run.ctx, &f.checked, check))
      return jsonErr(res, e.wrap(format("unlocking %s failed: ", quote(f.name).c_str())));
    if (Error e = run.pub.add(out, run.dir, baseName(f.name), " - unlocked.pdf"))
      return jsonErr(res, e);
  }
  run.finish(res, filesNote("unlocked", up.files.size()));
}

void handleProtect(AppContext& app, Request& req, httplib::Response& res) {
  toolRequest run(app, req);
  Protection p;
  Error err = run.open(Inputs::kPDFs, [&](const Uploads& up) {
    p.password = up.field("password");
    p.print = up.field("print") != "false";
    p.copy = up.field("copy") != "false";
    // A password that cannot protect anything is refused before any input
    // is read.
    return newPasswordError(p.password);
  });
  if (err) return jsonErr(res, err);
  Uploads& up = run.up;
  // The publisher's check reads each result as its user will: with the
  // password.
  run.pub.checkWithPassword(p.password);
  for (size_t i = 0; i < up.files.size(); ++i) {
    Upload& f = up.files[i];
    const std::string out = joinPath(up.workspace, format("p%zu.pdf", i));
    auto check = [&](const std::string& result) { run.pub.checkAhead(result); };
    if (Error e = protectPDF(f.path, out, p, conf(), *run.ctx, &f.checked, check))
      return jsonErr(res, e.wrap(format("protecting %s failed: ", quote(f.name).c_str())));
    if (Error e = run.pub.add(out, run.dir, baseName(f.name), " - protected.pdf"))
      return jsonErr(res, e);
  }
  run.finish(res, filesNote("protected", up.files.size()));
}

}  // namespace vellora
