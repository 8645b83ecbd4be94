#include "app/tool_request.h"

#include <system_error>
#include <thread>

#include "pdf/repair.h"
#include "server/reply.h"

namespace vellora {

namespace {

// Work that goes ahead of the intake check on a thread of its own, under a
// context of its own that ends with the request's or when it is stopped.
class GoingAhead {
 public:
  GoingAhead(const toolRequest::Ahead& work, const ConvContext& request) {
    if (!work) return;
    ctx_ = std::make_unique<ConvContext>(request.deadline(),
                                         [&request] { return static_cast<bool>(request.check()); });
    try {
      thread_ = std::thread([this, &work] {
        // A fault here only means the work does not stand: the handler
        // does it again and meets the fault where it can answer it.
        try {
          work(*ctx_);
        } catch (...) {
          faulted_ = true;
        }
      });
    } catch (const std::system_error&) {
      ctx_.reset();  // no thread to spare: the handler does the work itself
    }
  }
  GoingAhead(const GoingAhead&) = delete;
  GoingAhead& operator=(const GoingAhead&) = delete;
  ~GoingAhead() { stop(); }

  bool running() const { return thread_.joinable(); }
  // Stops the work and waits until it has let go of the files.
  void stop() {
    if (!thread_.joinable()) return;
    ctx_->cancel();
    thread_.join();
    ctx_.reset();
  }
  // Waits for the work; whether it ran to its end.
  bool finish() {
    if (!thread_.joinable()) return false;
    thread_.join();
    return !faulted_ && !ctx_->check();
  }

 private:
  std::unique_ptr<ConvContext> ctx_;
  std::thread thread_;
  bool faulted_ = false;  // set by the thread, read once it has ended
};

}  // namespace

Error toolRequest::open(Inputs inputs, const std::function<Error(const Uploads&)>& check,
                        const Ahead& ahead) {
  if (Error err = saveUploads(req_, &up)) return err;
  if (check)
    if (Error err = check(up)) return err;
  ctx = convCtx(req_);
  if (inputs != Inputs::kAny) {
    GoingAhead going(ahead, *ctx);
    PrepareOptions options;
    // A repair replaces the file it mends: the work ahead, which read the
    // file as it was, stops first, and the flush of the uploads ends.
    options.beforeRepair = [&] {
      going.stop();
      return up.settle();
    };
    // Beside work of its own, the check takes one thread.
    if (going.running()) options.threads = CheckThreads::kOne;
    if (inputs == Inputs::kPDFsKept) options.kept = &checked;
    if (Error err = preparePDFs(*ctx, up.paths, up.names, &fixes, options)) return err;
    aheadDone = going.finish();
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
