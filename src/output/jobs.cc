#include "output/jobs.h"

#include "output/folders.h"
#include "platform/system.h"

namespace vellora {

// ------------------------------------------------------------------ job

job::~job() {
  // The last holder of the job is done with it: the table has let it go and
  // no request is working on it any more. Failures are ignored.
  if (!dir.empty()) removeTempFolder(dir, &dirLock);
}

// ------------------------------------------------------------------ JobTable

JobTable::JobTable(std::chrono::steady_clock::duration lifetime, const Clock& clock)
    : lifetime_(lifetime), clock_(clock), timer_([this] { runTimer(); }) {}

JobTable::~JobTable() {
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    stopping_ = true;
  }
  timerWake_.notify_all();
  timer_.join();
}

Error JobTable::startJob(const std::string& folder, bool zip,
                         const std::string& outDir, std::string* id) {
  auto j = std::make_shared<job>();
  if (Error err = makeTempFolder("vellora-job-", &j->dir, &j->dirLock)) return err;
  // From here on the job owns its staging folder: any failure below lets the
  // job go and the folder with it.
  j->folder = folder;
  j->zip = zip;
  j->outDir = outDir;
  j->expires = clock_.now() + lifetime_;
  std::string key;
  for (bool entered = false; !entered;) {
    unsigned char raw[12];
    if (Error err = randomBytes(raw, sizeof raw)) return err;
    key = hexDigits(raw, sizeof raw);
    std::lock_guard<std::mutex> lock(mu_);
    entered = jobs_.emplace(key, j).second;  // a repeat is all but impossible
  }
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    deadlines_.emplace(j->expires, key);
  }
  timerWake_.notify_all();
  *id = key;
  return Error();
}

Error JobTable::getJob(const std::string& id, std::shared_ptr<job>* out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return Error(kJobGone);
    if (clock_.now() < it->second->expires) {
      *out = it->second;
      return Error();
    }
  }
  dropJob(id);
  return Error(kJobGone);
}

void JobTable::dropJob(const std::string& id) {
  std::shared_ptr<job> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    gone = std::move(it->second);
    jobs_.erase(it);
  }
  gone->dropped = true;
  // `gone` goes out of scope here, outside the lock. When no request holds
  // the job, that deletes the staging folder now; otherwise the request that
  // lets go of it last does, so an add or finish under way never finds its
  // files vanishing beneath it.
}

size_t JobTable::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size();
}

void JobTable::runTimer() {
  std::unique_lock<std::mutex> lock(timerMu_);
  while (!stopping_) {
    if (deadlines_.empty()) {
      timerWake_.wait(lock);
      continue;
    }
    auto when = deadlines_.top().first;
    if (clock_.now() < when) {
      clock_.waitUntil(timerWake_, lock, when);
      continue;
    }
    std::string id = deadlines_.top().second;
    deadlines_.pop();
    lock.unlock();  // dropJob takes the table lock
    dropJob(id);
    lock.lock();
  }
}

}  // namespace vellora
