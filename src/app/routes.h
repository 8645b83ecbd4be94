// The product's route table and the small handlers of the shell.
#pragma once

#include <httplib.h>

#include <vector>

#include "server/request.h"
#include "util/version.h"

namespace vellora {

// The product's route table, in registration order.
std::vector<Route> newMux();

// handleInfo: the default output folder and the version.
void handleInfo(Request& req, httplib::Response& res);

}  // namespace vellora
