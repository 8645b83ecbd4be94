// Images to PDF, the handler.
#pragma once

#include <httplib.h>

#include "app/context.h"
#include "server/request.h"

namespace vellora {

// "/api/images-to-pdf": files (images, in page order), pageSize, outDir.
void handleImagesToPDF(AppContext& app, Request& req, httplib::Response& res);

}  // namespace vellora
