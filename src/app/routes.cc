/*
 * Builds the route table that binds each API path to its handler, with every handler given the
 * same application context.
 */
#include "app/routes.h"

#include "app/images.h"
#include "app/jobs.h"
#include "app/pdf_tools.h"
#include "app/shell.h"
#include "app/text.h"
#include "server/reply.h"

namespace vellora {

void handleInfo(AppContext& app, Request&, httplib::Response& res) {
  // An ordered_json keeps outDir before version in the reply.
  nlohmann::ordered_json r;
  r["outDir"] = app.defaultOut;
  r["version"] = kVersion;
  jsonOut(res, r);
}

std::vector<Route> newMux(AppContext& app) {
  using AppHandler = void (*)(AppContext&, Request&, httplib::Response&);
  // Wraps a handler in a closure that holds a reference to app, so the context must outlive every
  // route returned here.
  auto with = [&app](AppHandler h) -> Handler {
    return [&app, h](Request& req, httplib::Response& res) { h(app, req, res); };
  };
  // The third member is set for the tool routes and for job start and add, and left at its default
  // for the others.
  return {
      {"/api/info", with(handleInfo)},
      {"/api/merge", with(handleMerge), true},
      {"/api/split", with(handleSplit), true},
      {"/api/images-to-pdf", with(handleImagesToPDF), true},
      {"/api/text-to-pdf", with(handleTextToPDF), true},
      {"/api/compress", with(handleCompress), true},
      {"/api/rotate", with(handleRotate), true},
      {"/api/organize", with(handleOrganize), true},
      {"/api/unlock", with(handleUnlock), true},
      {"/api/protect", with(handleProtect), true},
      {"/api/job/start", with(handleJobStart), true},
      {"/api/job/add", with(handleJobAdd), true},
      {"/api/job/finish", with(handleJobFinish)},
      {"/api/job/abort", with(handleJobAbort)},
      {"/api/open", with(handleOpen)},
      {"/api/choose-folder", with(handleChooseFolder)},
  };
}

}  // namespace vellora
