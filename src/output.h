// Files in and out: upload intake into a private workspace, the conversion
// context, the choice of output folder, name cleaning, durable file writing
// and the publisher that moves results into the output folder.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convctx.h"
#include "error.h"
#include "server.h"

namespace vellora {

// ------------------------------------------------------------------ writing

// Receives one run of bytes; an error stops the copy.
using Sink = std::function<Error(const char*, size_t)>;
// Pushes a whole stream into the sink it is given.
using Source = std::function<Error(const Sink&)>;

// A file that is written complete and flushed to stable storage, or not at
// all: commit() syncs and closes it; anything short of a successful commit
// (an error, or destruction) removes it. Writes are buffered in large runs.
class FileSink {
 public:
  FileSink() = default;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink();

  // Creates (or truncates) the file at `path`, mode 0666 before umask.
  Error open(const std::string& path);
  // Creates the file at `path`, failing when anything has that name.
  Error openExclusive(const std::string& path);
  Error write(const char* data, size_t n);
  // Flushes, syncs and closes; on failure the file is removed.
  Error commit();
  // Closes and removes the file, unless it was committed.
  void discard();
  bool isOpen() const { return fd_ >= 0; }
  int64_t size() const { return written_; }

 private:
  Error openWith(const std::string& path, bool exclusive);
  Error flushBuffer(bool inBackground);
  Error settle();
  int fd_ = -1;
  std::string path_;
  std::unique_ptr<char[]> buf_;    // being filled
  std::unique_ptr<char[]> spare_;  // being written in the background
  std::future<Error> pending_;     // that background write
  size_t used_ = 0;
  int64_t written_ = 0;     // bytes accepted by write()
  int64_t onDisk_ = 0;      // bytes handed to the file
  int64_t handedOver_ = 0;  // bytes whose writeback has been started
};

// Writes the whole of `source` to a new file at `path`, durably, or leaves
// no file there. The first failure among copy, sync and close is returned.
Error writeFileFrom(const std::string& path, const Source& source);

// ------------------------------------------------------------------ intake

// What the intake of one tool request produced.
struct Uploads {
  std::string workspace;           // the private folder; "" when none was made
  std::vector<std::string> paths;  // saved files, in form order
  std::vector<std::string> names;  // the names they were sent under
  std::multimap<std::string, std::string> fields;  // the form's text fields

  // The first value of a text field, or "".
  std::string field(const std::string& key) const;
};

// Removes a workspace (or any folder) with everything in it when it goes out
// of scope. An empty path is nothing to remove.
class FolderGuard {
 public:
  explicit FolderGuard(std::string path) : path_(std::move(path)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard();
  void reset(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
};

// Streams the multipart body of `req` into a new workspace: each part under
// "files" becomes "%03d%s" (position, lower-cased extension) there, each
// ".pdf" relaxed with relaxPDFVersion. The body is limited to 1 GiB, the
// parts to 1000, text fields to 32 MiB together. On error `out->workspace`
// still names the workspace when one was made, for the caller to remove.
Error saveUploads(Request& req, Uploads* out);

// The folder under the system's temporary folder for new workspaces and
// staging folders ($TMPDIR, else /tmp).
std::string tempRoot();

// Makes a new private folder named `prefix` plus a random suffix under
// tempRoot(); its path goes to *path.
Error makeTempFolder(const std::string& prefix, std::string* path);

// The conversion context of a request: 900 s from now, ended early when the
// client goes away.
std::unique_ptr<ConvContext> convCtx(Request& req);

// The output folder for this request: validDir of the first "outDir" among
// the query keys, then the form fields.
std::string targetDir(const Request& req, const Uploads& uploads);

// The default output folder: VELLORA_OUT_DIR exactly as set, else the
// Documents folder (or home plus "Documents") joined with "Vellora".
std::string defaultOutDir();

// Creates `path` and any missing parents with mode 0755; an existing folder
// is success.
Error makeFolders(const std::string& path);

// `candidate` when it names an existing folder, else the default output
// folder (created if missing).
std::string validDir(const std::string& candidate);

// A cleaned name stem, safe as a file or folder name: the last path element
// without its extension, control characters and <>:"/\|?* made underscores,
// invalid UTF-8 made U+FFFD, trailing dots and spaces cut; "document" when
// nothing is left.
std::string baseName(std::string_view name);

// `text` with control characters (below 32) and <>:"/\|?* made underscores
// and each byte of invalid UTF-8 made U+FFFD: safe inside a file name.
std::string cleanNameChars(std::string_view text);

// The extension of `name`: from its last dot to the end, provided no slash
// or backslash follows it; else "".
std::string_view extensionOf(std::string_view name);

// Raises a PDF header version of 1.0 to 1.6 found in the first 1024 bytes to
// 1.7, in place, writing one byte at most.
Error relaxPDFVersion(const std::string& path);

// ------------------------------------------------------------------ publishing

// The message of a failed save into `dir`.
Error saveErr(const std::string& dir, const Error& err);

// The path in `dir` under which nothing existed at the time of the test: the
// plain name, else "%s (%d)%s" numbered from 2. After a bounded number of
// candidates it hands on the last one, so the move that follows fails.
std::string uniquePath(const std::string& dir, const std::string& name);

// Moves `src` to `dst` without ever replacing an existing file: a rename
// that refuses to replace, else a complete, flushed copy under a temporary
// name beside `dst`, then moved into place the same way.
Error moveFile(const std::string& src, const std::string& dst);

// The one road by which results reach the output folder; one per request.
struct publisher {
  std::vector<std::string> saved;  // final paths published, in order
  std::vector<std::string> dirs;   // folders made through mkdir, in order

  // Creates `dir` with missing parents; errors come worded by saveErr.
  Error mkdir(const std::string& dir);
  // Checks the staged result (present, not empty, a readable PDF with pages
  // when `final` ends in ".pdf"), moves it to `final` and records it.
  Error add(const std::string& staged, const std::string& final);
  // Removes what was published and the folders made (only when empty).
  void rollback();
};

// Seam for tests: replaces the no-replace rename that moveFile tries first,
// so a test can force the copy path. Pass nullptr to restore the default.
using RenameFn = int (*)(const char* from, const char* to);
void setRenameForTesting(RenameFn fn);

}  // namespace vellora
