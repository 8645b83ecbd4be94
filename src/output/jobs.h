// Output jobs: the page hands over files it made itself one request at
// a time ("/api/job/start", "/api/job/add", "/api/job/finish",
// "/api/job/abort"). The server keeps them in a private staging folder until
// the page says the batch is complete, then publishes them as separate files
// (in a new sub-folder when there are several) or as one ZIP archive. A
// batch that is abandoned, aborted or left open too long never reaches the
// output folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "util/clock.h"
#include "util/error.h"

namespace vellora {

// Files in one job, at most.
inline constexpr size_t kMaxJobFiles = 5000;

// One file of a job.
struct jobFile {
  std::string tmp;   // the stored file in the staging folder
  std::string name;  // its final name, unique within the job
};

// One open batch. Shared between the table and the requests working on it;
// the staging folder goes with the last of them (see ~job), so a job that is
// dropped while an add or finish is running keeps its files until that
// request ends.
struct job {
  job() = default;
  job(const job&) = delete;
  job& operator=(const job&) = delete;
  // Removes the staging folder with everything in it.
  ~job();

  // Held for a whole add (receiving the body included) and a whole finish
  // (zipping and publishing included); never together with the table lock.
  // Guards every field below except `dropped`.
  std::mutex mu;
  std::string dir;      // the staging folder; fixed at start
  PathLock dirLock;     // marks `dir` as in use while the job lives
  Clock::time_point expires;  // a lifetime after the start; fixed at start
  std::string folder;   // sub-folder or archive name as sent, not yet cleaned
  bool zip = false;     // publish as one ZIP archive
  std::string outDir;   // output folder chosen at start
  std::vector<jobFile> files;  // in the order added
  std::set<std::string> seen;  // final names used so far

  // Set when the job leaves the table (finish, abort, expiry). An add or
  // finish that was waiting for `mu` checks it once it has the lock, so
  // nothing is stored into, or published from, a job that is over. Written
  // without `mu`, hence atomic.
  std::atomic<bool> dropped{false};
};

// The registry of open jobs, with the timer that drops each one a lifetime
// after its start, as `clock` counts it. The application owns one; tests make
// their own, with a clock they move by hand.
class JobTable {
 public:
  JobTable(std::chrono::steady_clock::duration lifetime, const Clock& clock);
  ~JobTable();
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  // Makes a staging folder and a new job with it, enters it in the table
  // under a fresh identifier (24 lowercase hexadecimal digits, to *id) and
  // arms its expiry. `outDir` is the output folder already chosen.
  Error startJob(const std::string& folder, bool zip, const std::string& outDir,
                 std::string* id);

  // The open job of that identifier, or the cancelled-or-expired error. A
  // job whose lifetime has passed is dropped here, should the timer not
  // have come to it yet.
  Error getJob(const std::string& id, std::shared_ptr<job>* out);

  // Takes the job out of the table. Its staging folder is deleted at once,
  // or when the add or finish still holding it ends. An identifier that is
  // not in the table is no error. Does not wait for the job's lock.
  void dropJob(const std::string& id);

  // Open jobs, for tests.
  size_t size();

 private:
  void runTimer();

  const std::chrono::steady_clock::duration lifetime_;
  const Clock& clock_;

  // The table lock: held only to look up, insert or remove an entry; never
  // while a file is received, zipped or published, never together with a
  // job's lock, and never while a job's last reference is let go (that
  // deletes its staging folder).
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<job>> jobs_;  // guarded by mu_

  // The expiry queue: one entry per job started, soonest first. A single
  // thread sleeps until the next deadline. Entries are never cancelled: one
  // whose job has gone already finds nothing to drop. timerMu_ is never held
  // together with mu_.
  using Deadline = std::pair<Clock::time_point, std::string>;
  std::mutex timerMu_;
  std::condition_variable timerWake_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>>
      deadlines_;           // guarded by timerMu_
  bool stopping_ = false;   // guarded by timerMu_
  std::thread timer_;
};

// The message of every request for a job that is no longer open.
inline constexpr const char* kJobGone =
    "this conversion was cancelled or has expired. Please try again";


}  // namespace vellora
