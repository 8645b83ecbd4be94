#include "output/publisher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "output/folders.h"
#include "output/names.h"
#include "pdf/check.h"
#include "platform/durable_file.h"
#include "platform/platform.h"

namespace vellora {

namespace {

std::atomic<RenameFn> gRename{nullptr};

Error linkError(const char* op, const std::string& from, const std::string& to, int e) {
  return Error(std::string(op) + " " + from + " " + to + ": " + systemMessage(e));
}


}  // namespace

Error saveErr(const std::string& dir, const Error& err) {
  return Error("couldn't save to " + dir +
               ". Check that the folder exists, you can write to it and the "
               "disk isn't full. (" + err.message() + ")");
}

void setRenameForTesting(RenameFn fn) { gRename = fn; }

Error moveFile(const std::string& src, const std::string& dst) {
  RenameFn rename = gRename.load();
  if (!rename) rename = renameNoReplace;
  if (rename(src.c_str(), dst.c_str()) == 0) return Error();
  if (errno == EEXIST) return linkError("rename", src, dst, EEXIST);

  // Another volume, most likely: copy next to the destination under a
  // temporary name, then move that into place. The temporary file is made
  // exclusively, so nothing that already has its name is overwritten.
  FileSink tmp;
  std::string tmpPath = dst + ".part";
  Error err = tmp.openExclusive(tmpPath);
  for (int attempt = 0; err && attempt < 20; attempt++) {
    tmpPath = dst + "." + randomHex(4) + ".part";
    err = tmp.openExclusive(tmpPath);
  }
  if (err) return err;
  err = readFileInto(src, [&](const char* d, size_t n) { return tmp.write(d, n); });
  if (err) {
    tmp.discard();
    return err;
  }
  if ((err = tmp.commit())) return err;
  if (renameNoReplace(tmpPath.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return linkError("rename", tmpPath, dst, e);
  }
  return Error();
}

Error publisher::mkdir(const std::string& dir) {
  if (Error err = makeFolders(dir)) return saveErr(dir, err);
  dirs.push_back(dir);
  return Error();
}

Error publisher::add(const std::string& staged, const std::string& final) {
  std::string shown = sentBase(final);
  struct stat st;
  if (::stat(staged.c_str(), &st) != 0)
    return Error("the converter produced no output for " + shown);
  if (st.st_size == 0)
    return Error("the converter produced an empty file for " + shown);
  if (lowerAscii(std::string(extensionOf(final))) == ".pdf") {
    int pages = 0;
    if (pdfPageCount(staged, &pages) || pages < 1)
      return Error("the result for " + shown +
                   " didn't pass a PDF check, so it wasn't saved");
  }
  if (Error err = moveFile(staged, final)) {
    std::string folder = final.substr(0, final.find_last_of('/') == std::string::npos
                                             ? 0
                                             : final.find_last_of('/'));
    if (folder.empty()) folder = final.find('/') == 0 ? "/" : ".";
    return saveErr(folder, err);
  }
  saved.push_back(final);
  return Error();
}

void publisher::rollback() {
  for (const auto& f : saved) ::unlink(f.c_str());
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  saved.clear();
  dirs.clear();
}


}  // namespace vellora
