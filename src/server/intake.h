// Upload intake: a tool request's multipart body streamed into a private
// workspace.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdf/check.h"
#include "platform/files.h"
#include "server/request.h"
#include "util/error.h"

namespace vellora {

// One saved upload.
struct Upload {
  std::string path;    // the saved file in the workspace
  std::string name;    // the name it was sent under
  CheckedPDF checked;  // what the intake check of PDFs kept of it, for the
                       // tool to start from; empty when it kept nothing
};

// What the intake of one tool request produced. It owns its workspace from
// the moment the folder is made: the folder goes, with everything in it,
// once the Uploads goes, whatever happened in between (an error, a fault
// escaping the intake or the handler). An Uploads that goes before its
// request's reply is out leaves the removal to the request, which does it
// right after the reply: the client is not kept waiting while a large
// upload is deleted.
struct Uploads {
  std::string workspace;           // the private folder; "" when none was made
  PathLock workspaceLock;          // marks the workspace as in use while it lives
  std::vector<Upload> files;       // the saved files, in form order
  std::multimap<std::string, std::string> fields;  // the form's text fields

  Uploads() = default;
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;
  ~Uploads();

  // The first value of a text field, or "".
  std::string field(const std::string& key) const;

  // Waits until the saved files are flushed to stable storage; the first
  // failure, worded for the user, every time it is asked. saveUploads
  // leaves the flush running, so that the work that follows (the intake
  // check and the conversion read the files) goes on meanwhile. Call it
  // before a saved file is changed or published, and before the request
  // commits.
  Error settle();

  std::future<Error> flushed;  // the flush saveUploads left running

 private:
  friend Error saveUploads(Request& req, Uploads* out);
  // What is left to tidy up when the Uploads goes, shared with the task
  // its request runs after the reply.
  struct Leftover;
  Error flushError_;  // the outcome of `flushed`, once known
  std::shared_ptr<Leftover> leftover_;  // set once the workspace is made
};

// Streams the request's multipart form (on a route marked rawBody) into
// `out`, which must be fresh: its file parts under "files" go into a new
// workspace as "%03d%s" (position, lower-cased extension), each ".pdf"
// relaxed with relaxPDFVersion. The body is limited to 1 GiB, the parts to
// 1000, text fields to 32 MiB together. The saved files are flushed to
// stable storage on a thread of their own; see Uploads::settle.
Error saveUploads(Request& req, Uploads* out);

}  // namespace vellora
