// The routes that reach the desktop: "/api/open" and "/api/choose-folder".
#pragma once

#include <httplib.h>

#include "app/context.h"
#include "server/request.h"

namespace vellora {

// "/api/open": shows `path` (default: the default output folder) in the
// desktop's programs; with `select` exactly "1", selected in its folder.
// Replies {"ok": true} once a program has started, or 400 with the system's
// reason when none could be.
void handleOpen(AppContext& app, Request& req, httplib::Response& res);

// "/api/choose-folder": the desktop's folder dialog. Replies {"dir": ...},
// the chosen folder or "" when the user cancelled, or 400 when the dialog
// could not be shown. Holds the request until the user answers.
void handleChooseFolder(AppContext& app, Request& req, httplib::Response& res);

}  // namespace vellora
