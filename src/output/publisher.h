// The publisher: the one road by which results reach the output folder.
// A result passes its checks and arrives complete under a free name, or
// not at all; what one request published can be taken back as a whole.
// Requests that publish into the same folder at once never collide: a name
// taken between its choice and the move is given up for the next free one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vellora {

// The message of a failed save into `dir`.
Error saveErr(const std::string& dir, const Error& err);

// The no-replace rename a move tries first: 0 on success, else -1 with
// errno set (EEXIST when the name is taken, EXDEV across volumes).
using RenameFn = std::function<int(const char* from, const char* to)>;

// What every publisher of one application shares. Tests make their own to
// stage faults.
class PublishEnv {
 public:
  PublishEnv();
  PublishEnv(const PublishEnv&) = delete;
  PublishEnv& operator=(const PublishEnv&) = delete;

  // The rename a move tries first. Tests replace it to force the copy path
  // or to take the name at the last moment. Set before any publisher runs.
  RenameFn rename;
  // Called with each result's final path once it is published; may throw.
  // A seam for tests that stage a fault right after a publish. Set before
  // any publisher runs.
  std::function<void(const std::string& path)> published;

  // Removes hidden copies left by a Vellora that died while copying from
  // `dir`, the first time this application copies into it (the default
  // output folder is cleared at start).
  void clearFolderOnce(const std::string& dir);

 private:
  std::mutex mu_;
  std::set<std::string> cleared_;  // guarded by mu_
};

// Moves `src` to `dst` without ever replacing anything: a rename that
// refuses to replace, else a complete, flushed copy under a hidden temporary
// name beside `dst` (see hiddenCopyName), then moved into place the same
// way. Fails when `dst` is taken.
Error moveFile(PublishEnv& env, const std::string& src, const std::string& dst);

// The one road by which results reach the output folder; one per request,
// and a transaction: whatever it published is taken back when it goes,
// unless commit() was called. So a request that fails, or a fault that
// escapes its handler, leaves nothing of its results behind.
class publisher {
 public:
  explicit publisher(PublishEnv& env);
  publisher(const publisher&) = delete;
  publisher& operator=(const publisher&) = delete;
  // Takes back what was published, unless committed.
  ~publisher();

  std::vector<std::string> saved;  // final paths published, in order
  std::vector<std::string> dirs;   // folders made through mkdir, in order

  // Makes a new folder in `dir` under the first free name for `stem` and
  // `tail` (see uniquePath), made exclusively: a folder that another request
  // made a moment before is never shared, the next name is taken instead.
  // Missing parents of `dir` are made too (and not recorded). The new path
  // goes to *made. Errors come worded by saveErr.
  Error mkdir(const std::string& dir, std::string_view stem, std::string_view tail,
              std::string* made);
  // Checks the staged result (present, not empty, a readable PDF with pages
  // when its name ends in ".pdf"), moves it into `dir` under the first free
  // name for `stem` and `tail` and records the final path. A name taken
  // between its choice and the move gives way to the next free one; only a
  // real fault fails. The staged file stays where it was on failure.
  Error add(const std::string& staged, const std::string& dir, std::string_view stem,
            std::string_view tail);
  // Starts the PDF check of add() on the staged result now, on a thread of
  // this publisher's own, so that checking one result overlaps with writing
  // the next. add() of the same `staged` path waits for that check and takes
  // its outcome, unless the file's size has changed since; a result never
  // handed to add() is simply never published.
  void checkAhead(const std::string& staged);
  // The password the PDF check of add() and checkAhead() opens encrypted
  // results with, for a tool that writes them so. Set before the first of
  // those calls.
  void checkWithPassword(std::string password) { checkPassword_ = std::move(password); }
  // Removes what was published and the folders made (only when empty).
  void rollback();
  // Keeps what was published: the request succeeded.
  void commit() { committed_ = true; }

 private:
  class checker;  // the thread behind checkAhead

  PublishEnv& env_;
  bool committed_ = false;
  std::string checkPassword_;       // see checkWithPassword
  std::unique_ptr<checker> ahead_;  // made by the first checkAhead
};

}  // namespace vellora
