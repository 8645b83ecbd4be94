// One tool request from start to answer: what every conversion handler
// holds while it works, opened in one call and committed in one call.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/context.h"
#include "output/publisher.h"
#include "platform/system.h"
#include "server/intake.h"
#include "server/request.h"
#include "util/convctx.h"
#include "util/error.h"

namespace vellora {

// What the intake of a tool takes for granted about its files.
enum class Inputs {
  kAny,   // files as sent (images, texts)
  kPDFs,  // every file passes the intake check of PDFs, repaired where it can
          // be, and the documents the check read are kept (see Upload::checked)
  kLockedPDFs,  // as kPDFs, but every file must be encrypted and is opened
                // with the form field `password` (see PrepareOptions::password)
};

// A tool request as a transaction. Its members go in reverse order: first
// the publisher, which takes back whatever it published unless the request
// committed; then the conversion context; last the workspace with the
// saved uploads. So whichever way a handler ends, by an error it answers or
// a fault that escapes it, it leaves nothing behind but a committed result.
class toolRequest {
  // First of all, so that it goes last: once the request's documents,
  // workspace and checks are gone, the memory they took goes back to the
  // system.
  struct ReturnsFreeMemory {
    ~ReturnsFreeMemory() { returnFreeMemory(); }
  } returnsFreeMemory_;
  // First, so that they outlive every member below.
  AppContext& app_;
  Request& req_;

 public:
  toolRequest(AppContext& app, Request& req) : app_(app), req_(req), pub(app.publishing) {}
  toolRequest(const toolRequest&) = delete;
  toolRequest& operator=(const toolRequest&) = delete;

  // Opens the request: saves the uploads; runs `check`, which may refuse
  // the options (or do work that must come before the deadline starts)
  // before any file is read; starts the conversion context; for kPDFs runs
  // the intake check of every PDF, collecting its repair notes and keeping
  // the documents it read (each upload's `checked`: the document of a file
  // that passed as it came, for the tool to start from instead of reading
  // the file again; see PrepareOptions); and settles
  // the target folder. The first failure is returned as the user's error.
  // The uploads may still be on their way to the disk (see Uploads::settle).
  Error open(Inputs inputs, const std::function<Error(const Uploads&)>& check = nullptr);

  // Commits what was published and answers with the files, `replyDir` and
  // the note (with the repair notes of the intake appended). When the client
  // has gone, nothing is committed and the answer is the cancellation error;
  // when the uploads could not be flushed, the answer is that error.
  void finish(httplib::Response& res, const std::string& replyDir, const std::string& note);
  // The same, answering with the target folder.
  void finish(httplib::Response& res, const std::string& note) { finish(res, dir, note); }

  // The first value of `key`: the address's query before the form.
  std::string firstValue(const std::string& key) const;

  Uploads up;                        // the saved uploads in their workspace
  std::unique_ptr<ConvContext> ctx;  // set by open()
  std::string dir;                   // the target folder, set by open()
  std::vector<std::string> fixes;    // repair notes of the intake check
  publisher pub;                     // last, so it is the first to go
};

// The conversion context of a request: 900 s from now, ended early when the
// client goes away.
std::unique_ptr<ConvContext> convCtx(Request& req);

// The output folder for this request: validDir of the first "outDir" among
// the query keys, then the form fields, with `defaultOut` to fall back on.
std::string targetDir(const Request& req, const Uploads& uploads, const std::string& defaultOut);

}  // namespace vellora
