#include "server/intake.h"

#include <mutex>
#include <system_error>

#include "output/folders.h"
#include "output/names.h"
#include "pdf/version.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace vellora {

namespace {

constexpr int64_t kUploadLimit = int64_t{1} << 30;
constexpr int64_t kFieldMemory = int64_t{32} << 20;
constexpr int kMaxParts = 1000;

// Removes a workspace, with everything in it, once the flush of its files
// is done with them, and lets go of the lock that marks it as in use.
void removeWorkspace(std::string* workspace, PathLock* lock, std::future<Error>* flushed) {
  if (flushed->valid()) flushed->wait();
  if (!workspace->empty()) removeTempFolder(*workspace, lock);
  workspace->clear();
}

}  // namespace

struct Uploads::Leftover {
  std::mutex mu;
  bool replied = false;  // the request's reply is out
  std::string workspace;
  PathLock lock;
  std::future<Error> flushed;
};

Uploads::~Uploads() {
  // A document the intake check kept may hold its file open or mapped,
  // which would keep the file from being removed on some systems: the
  // documents go first.
  files.clear();
  if (leftover_) {
    std::lock_guard<std::mutex> hold(leftover_->mu);
    if (!leftover_->replied) {
      leftover_->workspace = std::move(workspace);
      leftover_->lock = std::move(workspaceLock);
      leftover_->flushed = std::move(flushed);
      return;
    }
  }
  removeWorkspace(&workspace, &workspaceLock, &flushed);
}

Error Uploads::settle() {
  if (flushed.valid()) flushError_ = flushed.get();
  return flushError_;
}

namespace {

// A saved file as its flush sees it: the flush runs on a thread of its own
// and may outlive the Uploads, so it holds copies.
struct ToFlush {
  std::string path, name;
};

// Flushes each of `files` to stable storage; the first failure.
Error flushAll(const std::vector<ToFlush>& files) {
  for (const ToFlush& f : files)
    if (Error err = syncFile(f.path)) return err.wrap("couldn't read " + quote(f.name) + ": ");
  return Error();
}

}  // namespace

std::string Uploads::field(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

Error saveUploads(Request& req, Uploads* out) {
  if (!req.isMultipart())
    return Error("request Content-Type isn't multipart/form-data");

  // Parts arrive one after another; at most one file is open at a time.
  FileSink file;
  std::string fileName;     // the sent name of the open file
  std::string fileField;    // the text field being read, when not a file
  bool inField = false;
  int parts = 0;
  int64_t fieldBytes = 0;

  // Ends the part before the next one starts: commits the open file and
  // relaxes its header when it is a PDF.
  auto finishPart = [&]() -> Error {
    if (inField) {
      inField = false;
    }
    if (!file.isOpen()) return Error();
    const std::string& path = out->files.back().path;
    // Flushed with the others once all are saved; see Uploads::settle.
    if (Error err = file.commit(false)) {
      out->files.pop_back();
      return err.wrap("couldn't read " + quote(fileName) + ": ");
    }
    if (lowerAscii(std::string(extensionOf(path))) == ".pdf")
      if (Error err = relaxPDFVersion(path)) return err;
    return Error();
  };

  std::multimap<std::string, std::string>::iterator field;
  Error err = req.readMultipart(
      kUploadLimit,
      [&](const PartHead& part) -> Error {
        if (Error e = finishPart()) return e;
        if (++parts > kMaxParts) return Error("multipart: message too large");
        if (part.filename.empty()) {
          field = out->fields.emplace(part.name, std::string());
          inField = true;
          return Error();
        }
        if (part.name != "files") return Error();  // a file we have no use for
        // Made straight into the Uploads, which owns it from then on.
        if (out->workspace.empty()) {
          if (Error e = makeTempFolder("vellora-", &out->workspace, &out->workspaceLock)) return e;
          // Handed over only once the task is in place: should either step
          // fail, the Uploads removes its workspace itself.
          auto leftover = std::make_shared<Uploads::Leftover>();
          req.afterReply([leftover] {
            std::lock_guard<std::mutex> hold(leftover->mu);
            leftover->replied = true;
            removeWorkspace(&leftover->workspace, &leftover->lock, &leftover->flushed);
          });
          out->leftover_ = std::move(leftover);
        }
        fileName = sentBase(part.filename);
        std::string ext = lowerAscii(std::string(extensionOf(fileName)));
        std::string path =
            out->workspace + pathSeparator() + format("%03zu", out->files.size()) + ext;
        out->files.push_back({path, fileName, CheckedPDF()});
        if (Error e = file.open(path)) {
          out->files.pop_back();
          return e.wrap("couldn't read " + quote(fileName) + ": ");
        }
        return Error();
      },
      [&](const char* data, size_t n) -> Error {
        if (file.isOpen()) {
          if (Error e = file.write(data, n))
            return e.wrap("couldn't read " + quote(fileName) + ": ");
          return Error();
        }
        if (inField) {
          fieldBytes += static_cast<int64_t>(n);
          if (fieldBytes > kFieldMemory) return Error("multipart: message too large");
          field->second.append(data, n);
        }
        return Error();
      });
  if (err) {
    if (file.isOpen()) {
      file.discard();
      out->files.pop_back();
    }
    return err;
  }
  if (Error e = finishPart()) return e;
  if (out->files.empty()) return Error("no files received");
  std::vector<ToFlush> toFlush;
  for (const Upload& f : out->files) toFlush.push_back({f.path, f.name});
  try {
    out->flushed = std::async(std::launch::async, flushAll, toFlush);
  } catch (const std::system_error&) {
    return flushAll(toFlush);  // no thread to spare
  }
  return Error();
}

}  // namespace vellora
