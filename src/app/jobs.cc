#include "app/jobs.h"

#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "output/folders.h"
#include "output/jobs.h"
#include "output/names.h"
#include "output/publisher.h"
#include "output/zip.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "server/reply.h"

namespace vellora {

namespace {

constexpr int64_t kStartLimit = 64 << 10;             // start request body
constexpr int64_t kAddLimit = int64_t{256} << 20;     // one added file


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

}  // namespace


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
  } catch (const nlohmann::json::exception& e) {
    // A number too large for a double ("1e999") is out_of_range, not a
    // parse error: a request the client got wrong all the same.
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


// ------------------------------------------------------------------ routes

void handleJobStart(AppContext& app, Request& req, httplib::Response& res) {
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
  std::string outDir = validDir(start.outDir, app.defaultOut);
  std::string id;
  if (Error e = app.jobs.startJob(start.folder, start.zip, outDir, &id))
    return jsonErr(res, e);
  jsonOut(res, {{"job", id}});
}

void handleJobAdd(AppContext& app, Request& req, httplib::Response& res) {
  std::shared_ptr<job> j;
  if (Error err = app.jobs.getJob(req.query("job"), &j)) return jsonErr(res, err);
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

  const std::string stored = j->dir + pathSeparator() + format("%05zu", j->files.size()) + ext;
  Error err = writeFileFrom(stored, [&](const Sink& sink) { return req.readBody(kAddLimit, sink); });
  if (err) return jsonErr(res, err.wrap("couldn't store " + name + ": "));
  PathInfo storedInfo;
  if (pathInfo(stored, true, &storedInfo) != 0 || storedInfo.size == 0) {
    removeFile(stored);
    return jsonErr(res, Error(name + " came through empty"));
  }
  if (j->dropped) {
    // Aborted or expired while the body came in: the file has no batch to
    // join, and the page should stop sending.
    removeFile(stored);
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

void handleJobFinish(AppContext& app, Request& req, httplib::Response& res) {
  const std::string id = req.query("job");
  std::shared_ptr<job> j;
  if (Error err = app.jobs.getJob(id, &j)) return jsonErr(res, err);

  // Whatever the outcome, this request ends the job: it leaves the table
  // once the reply is written and the job's lock is let go (members are
  // destroyed in reverse order).
  struct DropWhenDone {
    JobTable& jobs;
    const std::string& id;
    ~DropWhenDone() { jobs.dropJob(id); }
  } dropWhenDone{app.jobs, id};
  std::lock_guard<std::mutex> lock(j->mu);
  // Marked under the lock, so an add or second finish waiting for it finds
  // the job over. A job dropped while this request waited is over too.
  if (j->dropped.exchange(true)) return jsonErr(res, Error(kJobGone));
  if (j->files.empty()) return jsonErr(res, Error("nothing was produced"));

  // Takes back what it published unless the whole batch arrived.
  publisher pub(app.publishing);
  std::string target = j->outDir;
  const size_t count = j->files.size();
  if (j->zip) {
    const std::string bundle = joinPath(j->dir, "bundle.zip");
    if (Error err = buildZip(bundle, j->files))
      return jsonErr(res, err.wrap("couldn't create the zip: "));
    if (Error err = pub.add(bundle, target, baseName(j->folder), ".zip"))
      return jsonErr(res, err);
    pub.commit();
    return done(res, pub.saved, target, format("%zu file(s) zipped", count));
  }
  if (count > 1 && !j->folder.empty()) {
    std::string sub;
    if (Error err = pub.mkdir(target, baseName(j->folder), "", &sub)) return jsonErr(res, err);
    target = sub;
  }
  for (const auto& f : j->files) {
    // The name is chosen just before each move, so files published earlier
    // count as taken; the extension stays whole when a long name is cut.
    const std::string_view ext = extensionOf(f.name);
    const std::string_view stem = std::string_view(f.name).substr(0, f.name.size() - ext.size());
    if (Error err = pub.add(f.tmp, target, stem, ext)) return jsonErr(res, err);
  }
  pub.commit();
  done(res, pub.saved, target, format("%zu file(s) saved", pub.saved.size()));
}

void handleJobAbort(AppContext& app, Request& req, httplib::Response& res) {
  app.jobs.dropJob(req.query("job"));
  jsonOut(res, {{"ok", true}});
}

}  // namespace vellora
