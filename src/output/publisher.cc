#include "output/publisher.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "output/folders.h"
#include "output/names.h"
#include "pdf/check.h"
#include "platform/durable_file.h"
#include "platform/files.h"

namespace vellora {

namespace {

// How often a name may be snatched away between its choice and the move
// before the publisher gives up. Other requests take one name each, so this
// is only reached when something keeps creating names in the folder.
constexpr int kTakenRetries = 1000;

int renameOrFail(const std::string& from, const std::string& to, const RenameFn& rename) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Error linkError(const std::string& from, const std::string& to, int e) {
  return Error("rename " + from + " " + to + ": " + systemMessage(e));
}

// The folder of a path, for messages.
std::string folderOf(const std::string& path) { return parentPath(path); }

// Chooses another destination when the one in hand was taken.
using NextName = std::function<Error(std::string* dst)>;

// Copies `src` into the folder of *dst through a hidden temporary file,
// complete and flushed, then moves that into place; a taken destination
// gives way to `next`. The temporary file is locked while it exists, so a
// starting Vellora never mistakes it for a leftover.
Error copyInto(PublishEnv& env, const std::string& src, std::string* dst, const NextName& next) {
  const std::string dir = folderOf(*dst);
  env.clearFolderOnce(dir);
  const size_t limit = maxNameBytes(dir);
  FileSink tmp;
  PathLock lock;
  std::string tmpPath;
  for (int attempt = 0;; attempt++) {
    tmpPath = joinPath(dir, hiddenCopyName(sentBase(*dst), randomHex(4), limit));
    Error err = tmp.openExclusive(tmpPath);
    PathInfo there;
    if (err && attempt < 20 && pathInfo(tmpPath, false, &there) == 0)
      continue;  // that name is taken: another one
    if (err) return err;
    // A starting Vellora may have found the new file unlocked in the instant
    // before the lock, and removed it: then it is made again.
    if (lockPath(tmpPath, true, &lock) != LockState::kGone) break;
    tmp.discard();
    if (attempt >= 20) return pathError("lock", tmpPath, ENOENT);
  }
  Error err = readFileInto(src, [&](const char* d, size_t n) { return tmp.write(d, n); });
  if (err) {
    tmp.discard();
    return err;
  }
  if ((err = tmp.commit())) return err;
  for (int tries = 0;; tries++) {
    int e = renameOrFail(tmpPath, *dst, renameNoReplace);
    if (e == 0) return Error();
    if (e == EEXIST && tries < kTakenRetries) {
      if (!(err = next(dst))) continue;
    } else {
      err = linkError(tmpPath, *dst, e);
    }
    removeFile(tmpPath);
    return err;
  }
}

// Moves `src` to *dst, never replacing anything; when *dst is taken by the
// time of the move, `next` chooses another and the move is tried again.
Error moveInto(PublishEnv& env, const std::string& src, std::string* dst,
               const NextName& next) {
  for (int tries = 0;; tries++) {
    int e = renameOrFail(src, *dst, env.rename);
    if (e == 0) return Error();
    if (e != EEXIST) break;  // another volume, most likely: copy instead
    if (tries >= kTakenRetries) return linkError(src, *dst, e);
    if (Error err = next(dst)) return err;
  }
  return copyInto(env, src, dst, next);
}

// Whether the staged file at `path` is a readable PDF with pages: the check
// every PDF result passes before it is published.
bool passesPdfCheck(const std::string& path, const std::string& password) {
  int pages = 0;
  return !pdfPageCount(path, &pages, password) && pages >= 1;
}

}  // namespace

// Runs the checks that checkAhead starts, one after another, on a thread of
// its own. The thread only reads the staged files; what it finds waits in
// `done_` for the add() of the same path.
class publisher::checker {
 public:
  explicit checker(std::string password)
      : password_(std::move(password)), thread_([this] { run(); }) {}
  checker(const checker&) = delete;
  checker& operator=(const checker&) = delete;
  // Drops the checks not yet begun and waits for the one running.
  ~checker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
  }

  void start(const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push_back(path);
      waiting_.insert(path);
    }
    wake_.notify_all();
  }

  // Waits for the check of `path` and puts its outcome in *passed. False,
  // with nothing waited for, when no check of it was started, or when the
  // file had another size than `size` when it was checked.
  bool outcome(const std::string& path, int64_t size, bool* passed) {
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [&] { return !waiting_.count(path); });
    auto it = done_.find(path);
    if (it == done_.end()) return false;
    const bool fresh = it->second.size == size;
    *passed = it->second.passed;
    done_.erase(it);
    return fresh;
  }

 private:
  struct result {
    int64_t size = -1;  // the file's size when it was checked
    bool passed = false;
  };

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::string path = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      result r;
      PathInfo info;
      if (pathInfo(path, true, &info) == 0) r.size = info.size;
      r.passed = passesPdfCheck(path, password_);
      lock.lock();
      done_[path] = r;
      waiting_.erase(path);
      finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;      // a check was queued, or stop_ set
  std::condition_variable finished_;  // a check is done
  // State below is guarded by mu_.
  std::deque<std::string> queue_;       // checks not yet begun
  std::set<std::string> waiting_;       // paths queued or being checked
  std::map<std::string, result> done_;  // outcomes not yet taken by add()
  bool stop_ = false;
  const std::string password_;  // see checkWithPassword
  std::thread thread_;          // last, so that it starts once the rest exists
};

Error saveErr(const std::string& dir, const Error& err) {
  return Error("couldn't save to " + dir +
               ". Check that the folder exists, you can write to it and the "
               "disk isn't full. (" + err.message() + ")");
}

PublishEnv::PublishEnv() : rename(renameNoReplace) {}

void PublishEnv::clearFolderOnce(const std::string& dir) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!cleared_.insert(dir).second) return;
  }
  clearHiddenCopies(dir);
}

Error moveFile(PublishEnv& env, const std::string& src, const std::string& dst) {
  std::string to = dst;
  return moveInto(env, src, &to, [&](std::string*) { return linkError(src, dst, EEXIST); });
}

Error publisher::mkdir(const std::string& dir, std::string_view stem, std::string_view tail,
                       std::string* made) {
  const std::string first = joinPath(dir, std::string(stem) + std::string(tail));
  // The output folder may have gone since it was chosen.
  if (Error err = makeFolders(dir)) return saveErr(first, err);
  for (int tries = 0;; tries++) {
    std::string path;
    if (Error err = uniquePath(dir, stem, tail, &path)) return saveErr(first, err);
    int e = makeFolder(path, false);
    if (e == 0) {
      dirs.push_back(path);
      *made = path;
      return Error();
    }
    if (e != EEXIST || tries >= kTakenRetries) return saveErr(path, pathError("mkdir", path, e));
  }
}

Error publisher::add(const std::string& staged, const std::string& dir, std::string_view stem,
                     std::string_view tail) {
  std::string final;
  if (Error err = uniquePath(dir, stem, tail, &final))
    return saveErr(folderOf(joinPath(dir, "x")), err);
  const std::string shown = sentBase(final);
  PathInfo info;
  if (pathInfo(staged, true, &info) != 0)
    return Error("the converter produced no output for " + shown);
  if (info.size == 0) return Error("the converter produced an empty file for " + shown);
  if (lowerAscii(std::string(extensionOf(final))) == ".pdf") {
    bool passed = false;
    if (!ahead_ || !ahead_->outcome(staged, info.size, &passed))
      passed = passesPdfCheck(staged, checkPassword_);
    if (!passed)
      return Error("the result for " + shown + " didn't pass a PDF check, so it wasn't saved");
  }
  Error err = moveInto(env_, staged, &final,
                       [&](std::string* next) { return uniquePath(dir, stem, tail, next); });
  if (err) return saveErr(folderOf(final), err);
  saved.push_back(final);
  if (env_.published) env_.published(final);
  return Error();
}

publisher::publisher(PublishEnv& env) : env_(env) {}

publisher::~publisher() {
  if (!committed_) rollback();
}

void publisher::checkAhead(const std::string& staged) {
  if (!ahead_) {
    try {
      ahead_ = std::make_unique<checker>(checkPassword_);
    } catch (const std::system_error&) {
      return;  // no thread to spare: add() checks the file itself
    }
  }
  ahead_->start(staged);
}

void publisher::rollback() {
  for (const auto& f : saved) removeFile(f);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) removeEmptyFolder(*it);
  saved.clear();
  dirs.clear();
}

}  // namespace vellora
