// The product's route table and the small handlers of the shell.
#pragma once

#include <httplib.h>

#include <vector>

#include "app/context.h"
#include "server/request.h"
#include "util/version.h"

namespace vellora {

// The product's route table, in registration order. Its handlers work on
// `app`, which must outlive every request they serve.
std::vector<Route> newMux(AppContext& app);

// handleInfo: the default output folder and the version.
void handleInfo(AppContext& app, Request& req, httplib::Response& res);

}  // namespace vellora
