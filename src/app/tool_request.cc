#include "app/tool_request.h"

#include "pdf/repair.h"
#include "server/reply.h"

namespace vellora {

Error toolRequest::open(Inputs inputs, const std::function<Error(const Uploads&)>& check) {
  if (Error err = saveUploads(req_, &up)) return err;
  if (check)
    if (Error err = check(up)) return err;
  ctx = convCtx(req_);
  if (inputs == Inputs::kPDFs) {
    PrepareOptions options;
    // A repair replaces the file it mends: the flush of the uploads ends
    // first.
    options.beforeRepair = [&] { return up.settle(); };
    options.kept = &checked;
    if (Error err = preparePDFs(*ctx, up.paths, up.names, &fixes, options)) return err;
  }
  dir = targetDir(req_, up, app_.defaultOut);
  return Error();
}

void toolRequest::finish(httplib::Response& res, const std::string& replyDir,
                         const std::string& note) {
  // A client that went away (a page whose user pressed Cancel) never learns
  // of the results, so they are taken back rather than left unannounced. The
  // conversion context asks only now and then; this is the last moment.
  if (req_.clientGone()) return jsonErr(res, Error(kCancelledMessage, ErrorKind::kCancelled));
  // The uploads' flush went on beside the conversion; a request whose
  // inputs did not reach the disk whole fails, as it would have at once.
  if (Error err = up.settle()) return jsonErr(res, err);
  pub.commit();
  done(res, pub.saved, replyDir, withFixes(note, fixes));
}

std::string toolRequest::firstValue(const std::string& key) const {
  return req_.hasQuery(key) ? req_.query(key) : up.field(key);
}

}  // namespace vellora
