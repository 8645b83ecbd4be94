// The PDF tool handlers: merge, split (every N pages or extract pages),
// compress, rotate, organize, unlock and protect. Each checks and repairs
// its inputs first, works in the request's workspace, publishes through one
// publisher (taking back what it published when a later step fails) and
// answers exactly once.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

#include "app/context.h"
#include "server/request.h"

namespace vellora {

// "/api/merge": two or more PDFs, in upload order, into "<first> - merged.pdf".
void handleMerge(AppContext& app, Request& req, httplib::Response& res);

// "/api/split": `mode` "range" writes "<name> - pages <list>.pdf" with the
// pages of `pages`; any other mode cuts each input into chunks of `span`
// pages in a "<name> - split" sub-folder.
void handleSplit(AppContext& app, Request& req, httplib::Response& res);

// "/api/compress": each input rewritten losslessly smaller as
// "<name> - compressed.pdf" (the input itself when that is not smaller).
void handleCompress(AppContext& app, Request& req, httplib::Response& res);

// "/api/rotate": the pages of `pages` (all when empty) of each input turned
// by `degrees` into "<name> - rotated.pdf".
void handleRotate(AppContext& app, Request& req, httplib::Response& res);

// "/api/organize": the pages that `plan` (a JSON array of {"file", "page",
// "turn"}) names, from all the inputs, in its order, into one
// "<first name> - organized.pdf".
void handleOrganize(AppContext& app, Request& req, httplib::Response& res);

// "/api/unlock": each input, opened with `password`, written without any
// encryption into "<name> - unlocked.pdf". Every input must be encrypted.
void handleUnlock(AppContext& app, Request& req, httplib::Response& res);

// "/api/protect": each input written with AES-256 encryption, `password` to
// open it, printing (`print`) and copying (`copy`) allowed unless "false",
// into "<name> - protected.pdf".
void handleProtect(AppContext& app, Request& req, httplib::Response& res);

}  // namespace vellora
