#include "app/routes.h"

#include "app/images.h"
#include "app/jobs.h"
#include "app/pdf_tools.h"
#include "app/shell.h"
#include "app/text.h"
#include "output/folders.h"
#include "server/reply.h"

namespace vellora {

void handleInfo(Request&, httplib::Response& res) {
  nlohmann::ordered_json r;
  r["outDir"] = defaultOut();
  r["version"] = kVersion;
  jsonOut(res, r);
}

std::vector<Route> newMux() {
  return {
      {"/api/info", handleInfo},
      {"/api/merge", handleMerge},
      {"/api/split", handleSplit},
      {"/api/images-to-pdf", handleImagesToPDF},
      {"/api/text-to-pdf", handleTextToPDF},
      {"/api/compress", handleCompress},
      {"/api/rotate", handleRotate},
      {"/api/job/start", handleJobStart, true},
      {"/api/job/add", handleJobAdd, true},
      {"/api/job/finish", handleJobFinish},
      {"/api/job/abort", handleJobAbort},
      {"/api/open", handleOpen},
      {"/api/choose-folder", handleChooseFolder},
  };
}

}  // namespace vellora
