// The job protocol on the wire: "/api/job/start", "/api/job/add",
// "/api/job/finish" and "/api/job/abort".
#pragma once

#include <httplib.h>

#include <string>

#include "app/context.h"
#include "server/request.h"
#include "util/error.h"

namespace vellora {

// What a start request asks for.
struct startRequest {
  std::string folder;
  bool zip = false;
  std::string outDir;
};

// Decodes the first JSON value of `text` into the start request. `cut` says
// that the body went on past `text`: a value still open at its end did not
// end within the 64 KiB limit.
Error decodeStart(const std::string& text, bool cut, startRequest* out);

void handleJobStart(AppContext& app, Request& req, httplib::Response& res);
void handleJobAdd(AppContext& app, Request& req, httplib::Response& res);
void handleJobFinish(AppContext& app, Request& req, httplib::Response& res);
void handleJobAbort(AppContext& app, Request& req, httplib::Response& res);

}  // namespace vellora
