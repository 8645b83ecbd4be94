#include "jobs.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "output.h"
#include "platform.h"

namespace vellora {

namespace {

constexpr int64_t kStartLimit = 64 << 10;             // start request body
constexpr int64_t kAddLimit = int64_t{256} << 20;     // one added file
// zlib's own default: the archive is mostly images the page has already
// compressed, where a higher level costs time and saves next to nothing.
constexpr int kDeflateLevel = 6;

std::string hexOf(const unsigned char* raw, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s += kDigits[raw[i] >> 4];
    s += kDigits[raw[i] & 15];
  }
  return s;
}


// nlohmann's messages start with "[json.exception.parse_error.101] ", which
// means nothing to a user.
std::string decoderMessage(const std::exception& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    size_t close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

struct startRequest {
  std::string folder;
  bool zip = false;
  std::string outDir;
};

// Decodes the first JSON value of `text` into the start request. `cut` says
// that the body went on past `text`: a value still open at its end did not
// end within the limit.
Error decodeStart(const std::string& text, bool cut, startRequest* out) {
  nlohmann::json v;
  std::istringstream in(text);
  try {
    in >> v;  // reads one value and leaves whatever follows it
  } catch (const nlohmann::json::parse_error& e) {
    if (cut && e.byte >= text.size()) return Error::bodyLimit(kStartLimit);
    return Error(decoderMessage(e));
  }
  if (v.is_null()) return Error();  // no members: all defaults
  if (!v.is_object())
    return Error(std::string("json: the start request must be an object, not ") +
                 v.type_name());
  auto readText = [&](const char* key, std::string* dst) -> Error {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return Error();
    if (!it->is_string())
      return errorf("json: %s must be a string, not %s", quote(key).c_str(), it->type_name());
    *dst = it->get<std::string>();
    return Error();
  };
  if (Error err = readText("folder", &out->folder)) return err;
  if (Error err = readText("outDir", &out->outDir)) return err;
  auto it = v.find("zip");
  if (it != v.end() && !it->is_null()) {
    if (!it->is_boolean())
      return errorf("json: \"zip\" must be true or false, not %s", it->type_name());
    out->zip = it->get<bool>();
  }
  return Error();
}

}  // namespace

// ------------------------------------------------------------------ job

job::~job() {
  // The last holder of the job is done with it: the table has let it go and
  // no request is working on it any more. Failures are ignored.
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// ------------------------------------------------------------------ JobTable

JobTable::JobTable(std::chrono::steady_clock::duration lifetime)
    : lifetime_(lifetime), timer_([this] { runTimer(); }) {}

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
  if (Error err = makeTempFolder("vellora-job-", &j->dir)) return err;
  // From here on the job owns its staging folder: any failure below lets the
  // job go and the folder with it.
  j->folder = folder;
  j->zip = zip;
  j->outDir = outDir;
  std::string key;
  for (bool entered = false; !entered;) {
    unsigned char raw[12];
    if (Error err = randomBytes(raw, sizeof raw)) return err;
    key = hexOf(raw, sizeof raw);
    std::lock_guard<std::mutex> lock(mu_);
    entered = jobs_.emplace(key, j).second;  // a repeat is all but impossible
  }
  {
    std::lock_guard<std::mutex> lock(timerMu_);
    deadlines_.emplace(std::chrono::steady_clock::now() + lifetime_, key);
  }
  timerWake_.notify_all();
  *id = key;
  return Error();
}

Error JobTable::getJob(const std::string& id, std::shared_ptr<job>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return Error(kJobGone);
  *out = it->second;
  return Error();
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
    if (std::chrono::steady_clock::now() < when) {
      timerWake_.wait_until(lock, when);
      continue;
    }
    std::string id = deadlines_.top().second;
    deadlines_.pop();
    lock.unlock();  // dropJob takes the table lock
    dropJob(id);
    lock.lock();
  }
}

JobTable& jobTable() {
  // Never destroyed: request threads still running when the process ends
  // may be using it.
  static JobTable* table = new JobTable(kJobLifetime);
  return *table;
}

// ------------------------------------------------------------------ ZIP

struct zipArchive::entry {
  std::string stored;  // the file to copy
  std::string name;    // the entry name, for messages
  int64_t size = 0;    // its size when it was added
  time_t mtime = 0;
  int fd = -1;
  int64_t copied = 0;
  std::string failure;  // why the copy failed, in our words
  zip_error_t error;    // the same for libzip

  entry() { zip_error_init(&error); }
  ~entry() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  zip_int64_t fail(std::string message, int zipCode, int sysCode) {
    if (failure.empty()) failure = std::move(message);
    zip_error_set(&error, zipCode, sysCode);
    return -1;
  }
};

namespace {

// libzip pulls each entry's bytes through this while the archive is closed.
// Opening the file only then keeps one descriptor open at a time, and
// counting what is read lets us notice a file that changed after it was
// added.
zip_int64_t readEntry(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<zipArchive::entry*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      if (e->fd >= 0) ::close(e->fd);
      e->copied = 0;
      e->fd = ::open(e->stored.c_str(), O_RDONLY | O_CLOEXEC);
      if (e->fd < 0)
        return e->fail(pathError("open", e->stored, errno).message(), ZIP_ER_OPEN, errno);
      return 0;
    case ZIP_SOURCE_READ: {
      ssize_t n;
      do {
        n = ::read(e->fd, data, len);
      } while (n < 0 && errno == EINTR);
      if (n < 0)
        return e->fail(pathError("read", e->stored, errno).message(), ZIP_ER_READ, errno);
      e->copied += n;
      if ((n == 0 && e->copied != e->size) || e->copied > e->size)
        return e->fail(e->name + " was only partly written", ZIP_ER_INCONS, 0);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (e->fd >= 0) ::close(e->fd);  // a read-only file: nothing to lose
      e->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = static_cast<zip_uint64_t>(e->size);
      st->mtime = e->mtime;
      return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;  // the entry belongs to its zipArchive
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

Error zipError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  Error err(zip_error_strerror(&e));
  zip_error_fini(&e);
  return err;
}

}  // namespace

zipArchive::zipArchive() = default;

zipArchive::~zipArchive() { discard(); }

Error zipArchive::create(const std::string& path) {
  discard();
  // Create the file ourselves so that a missing or unwritable folder fails
  // here, with the file system's own words; libzip would only find out when
  // it writes at the end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return pathError("open", path, errno);
  ::close(fd);
  path_ = path;
  int code = 0;
  zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip_) {
    ::unlink(path_.c_str());
    path_.clear();
    return zipError(code);
  }
  return Error();
}

void zipArchive::discard() {
  if (zip_) {
    zip_discard(zip_);
    zip_ = nullptr;
    ::unlink(path_.c_str());
  }
  path_.clear();
  entries_.clear();
}

Error zipArchive::close() {
  if (!zip_) return Error("close of a zip archive that is not open");
  // libzip copies every entry now, into a temporary file beside the archive
  // that it renames over it.
  if (zip_close(zip_) != 0) {
    Error err;
    for (const auto& e : entries_)
      if (!e->failure.empty()) {
        err = Error(e->failure);
        break;
      }
    if (!err) err = Error(zip_strerror(zip_));
    discard();
    return err;
  }
  zip_ = nullptr;
  entries_.clear();
  // libzip never syncs what it wrote; the archive must be on stable storage
  // before it is published.
  Error err;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = pathError("open", path_, errno);
  } else {
    if (::fsync(fd) != 0) err = pathError("sync", path_, errno);
    if (::close(fd) != 0 && !err) err = pathError("close", path_, errno);
  }
  if (err) ::unlink(path_.c_str());
  path_.clear();
  return err;
}

Error addToZip(zipArchive& archive, const std::string& stored, const std::string& name) {
  if (!archive.zip_) return Error("add to a zip archive that is not open");
  int fd = ::open(stored.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", stored, errno);
  struct stat st;
  int statErr = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (statErr) return pathError("stat", stored, statErr);
  if (st.st_size == 0) return Error(name + " is empty");

  auto e = std::make_unique<zipArchive::entry>();
  e->stored = stored;
  e->name = name;
  e->size = st.st_size;
  e->mtime = std::time(nullptr);
  zip_source_t* src = zip_source_function(archive.zip_, readEntry, e.get());
  if (!src) return Error(zip_strerror(archive.zip_));
  // Names are UTF-8; libzip sets the format's UTF-8 flag only on names that
  // hold characters beyond ASCII.
  zip_int64_t index = zip_file_add(archive.zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return Error(zip_strerror(archive.zip_));
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive.zip_, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_mtime(archive.zip_, i, e->mtime, 0) != 0)
    return Error(zip_strerror(archive.zip_));
  archive.entries_.push_back(std::move(e));
  return Error();
}

Error buildZip(const std::string& path, const std::vector<jobFile>& files) {
  zipArchive archive;
  if (Error err = archive.create(path)) return err;
  for (const auto& f : files)
    if (Error err = addToZip(archive, f.tmp, f.name)) return err;  // discarded on return
  return archive.close();
}

// ------------------------------------------------------------------ routes

void handleJobStart(Request& req, httplib::Response& res) {
  // Only the first value counts, and it must end within the first 64 KiB;
  // what follows it is drained, never kept.
  std::string body;
  bool cut = false;
  Error err = req.readBody(INT64_MAX, [&](const char* data, size_t n) -> Error {
    size_t room = static_cast<size_t>(kStartLimit) - body.size();
    if (n > room) {
      body.append(data, room);
      cut = true;
      return Error::bodyLimit(kStartLimit);  // stops the copy; the rest is drained
    }
    body.append(data, n);
    return Error();
  });
  if (err && !cut) return jsonErr(res, err);
  startRequest start;
  if (Error e = decodeStart(body, cut, &start)) return jsonErr(res, e);

  // The folder is chosen before the table lock is taken: a slow or hanging
  // file system must not hold up every other job.
  std::string outDir = validDir(start.outDir);
  std::string id;
  if (Error e = jobTable().startJob(start.folder, start.zip, outDir, &id))
    return jsonErr(res, e);
  jsonOut(res, {{"job", id}});
}

void handleJobAdd(Request& req, httplib::Response& res) {
  std::shared_ptr<job> j;
  if (Error err = jobTable().getJob(req.query("job"), &j)) return jsonErr(res, err);
  const std::string name = req.query("name");
  const std::string ext = cleanNameChars(extensionOf(name));
  if (name.empty() || ext.empty()) return jsonErr(res, Error("missing file name"));

  // Held until the reply is written, receiving the body included, so that
  // adds to one job take their positions one after another.
  std::lock_guard<std::mutex> lock(j->mu);
  if (j->dropped) return jsonErr(res, Error(kJobGone));
  if (j->files.size() >= kMaxJobFiles)
    return jsonErr(res, errorf("too many files in one conversion (limit %zu). Choose a page range",
                               kMaxJobFiles));

  const std::string stored = j->dir + "/" + format("%05zu", j->files.size()) + ext;
  Error err = writeFileFrom(stored, [&](const Sink& sink) { return req.readBody(kAddLimit, sink); });
  if (err) return jsonErr(res, err.wrap("couldn't store " + name + ": "));
  struct stat st;
  if (::stat(stored.c_str(), &st) != 0 || st.st_size == 0) {
    ::unlink(stored.c_str());
    return jsonErr(res, Error(name + " came through empty"));
  }
  if (j->dropped) {
    // Aborted or expired while the body came in: the file has no batch to
    // join, and the page should stop sending.
    ::unlink(stored.c_str());
    return jsonErr(res, Error(kJobGone));
  }

  const std::string stem = baseName(name);
  std::string final = stem + ext;
  for (int n = 2; j->seen.count(final); n++)
    final = format("%s (%d)%s", stem.c_str(), n, ext.c_str());
  j->seen.insert(final);
  j->files.push_back({stored, final});
  jsonOut(res, {{"count", j->files.size()}});
}

void handleJobFinish(Request& req, httplib::Response& res) {
  const std::string id = req.query("job");
  std::shared_ptr<job> j;
  if (Error err = jobTable().getJob(id, &j)) return jsonErr(res, err);

  // Whatever the outcome, this request ends the job: it leaves the table
  // once the reply is written and the job's lock is let go (members are
  // destroyed in reverse order).
  struct DropWhenDone {
    const std::string& id;
    ~DropWhenDone() { jobTable().dropJob(id); }
  } dropWhenDone{id};
  std::lock_guard<std::mutex> lock(j->mu);
  // Marked under the lock, so an add or second finish waiting for it finds
  // the job over. A job dropped while this request waited is over too.
  if (j->dropped.exchange(true)) return jsonErr(res, Error(kJobGone));
  if (j->files.empty()) return jsonErr(res, Error("nothing was produced"));

  publisher pub;
  std::string target = j->outDir;
  const size_t count = j->files.size();
  if (j->zip) {
    const std::string bundle = j->dir + "/bundle.zip";
    if (Error err = buildZip(bundle, j->files))
      return jsonErr(res, err.wrap("couldn't create the zip: "));
    if (Error err = pub.add(bundle, uniquePath(target, baseName(j->folder) + ".zip")))
      return jsonErr(res, err);
    return done(res, pub.saved, target, format("%zu file(s) zipped", count));
  }
  if (count > 1 && !j->folder.empty()) {
    std::string sub = uniquePath(target, baseName(j->folder));
    if (Error err = pub.mkdir(sub)) return jsonErr(res, err);
    target = sub;
  }
  for (const auto& f : j->files) {
    // Chosen just before each move, so files published earlier count as taken.
    if (Error err = pub.add(f.tmp, uniquePath(target, f.name))) {
      pub.rollback();
      return jsonErr(res, err);
    }
  }
  done(res, pub.saved, target, format("%zu file(s) saved", pub.saved.size()));
}

void handleJobAbort(Request& req, httplib::Response& res) {
  jobTable().dropJob(req.query("job"));
  jsonOut(res, {{"ok", true}});
}

}  // namespace vellora
