#include "app/tool_request.h"

#include <chrono>

#include "output/folders.h"
#include "pdf/repair.h"
#include "server/reply.h"

namespace vellora {

namespace {

constexpr auto kConversionTime = std::chrono::seconds(900);

}  // namespace

std::unique_ptr<ConvContext> convCtx(Request& req) {
  return std::make_unique<ConvContext>(ConvContext::Clock::now() + kConversionTime,
                                       [&req] { return req.clientGone(); });
}

std::string targetDir(const Request& req, const Uploads& uploads, const std::string& defaultOut) {
  if (req.hasQuery("outDir")) return validDir(req.query("outDir"), defaultOut);
  return validDir(uploads.field("outDir"), defaultOut);
}

Error toolRequest::open(Inputs inputs, const std::function<Error(const Uploads&)>& check) {
  if (Error err = saveUploads(req_, &up)) return err;
  if (check)
    if (Error err = check(up)) return err;
  ctx = convCtx(req_);
  if (inputs != Inputs::kAny) {
    PrepareOptions options;
    std::string password;
    if (inputs == Inputs::kLockedPDFs) {
      password = up.field("password");
      options.password = &password;
    }
    // A repair replaces the file it mends: the flush of the uploads ends
    // first.
    options.beforeRepair = [&] { return up.settle(); };
    std::vector<std::string> paths, names;
    for (Upload& f : up.files) {
      paths.push_back(f.path);
      names.push_back(f.name);
      options.kept.push_back(&f.checked);
    }
    if (Error err = preparePDFs(*ctx, paths, names, &fixes, options)) return err;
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
