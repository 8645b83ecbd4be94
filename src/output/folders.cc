#include "output/folders.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "output/names.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/user_folders.h"

namespace vellora {

namespace {

// Removes what `dir` holds that `leftover` picks, one by one in byte order,
// each while holding its lock. `folders`: the leftovers are folders (removed
// with their content), else files.
void clearIn(const std::string& dir, bool (*leftover)(std::string_view), bool folders) {
  std::vector<std::string> names;
  if (listFolder(dir, &names) != 0) return;
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!leftover(name)) continue;
    const std::string path = joinPath(dir, name);
    PathInfo info;
    if (pathInfo(path, false, &info) != 0 || !info.ownedByUs) continue;
    if (folders ? !info.isFolder : !info.isFile) continue;
    PathLock lock;
    // Busy: a live process holds it. Gone or failed: nothing to do, or
    // nothing we can prove.
    if (lockPath(path, false, &lock) != LockState::kLocked) continue;
    if (folders) {
      removeTree(path);
    } else {
      removeFile(path);
    }
  }
}

}  // namespace

std::string randomHex(size_t bytes) {
  unsigned char raw[16];
  bytes = std::min(bytes, sizeof raw);
  if (randomBytes(raw, bytes)) {
    // The random source never fails once start-up has read from it; should
    // it, a clock-based suffix still makes a new name likely.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(raw, &t, std::min(bytes, sizeof t));
  }
  return hexDigits(raw, bytes);
}

void removeTempFolder(const std::string& path, PathLock* lock) {
  removeTree(path);
  // Let go of the lock only now, so that no one ever sees the folder
  // unlocked while it is being emptied.
  *lock = PathLock();
}

void clearHiddenCopies(const std::string& dir) { clearIn(dir, isHiddenCopyName, false); }

void clearLeftovers(const std::string& tempRoot, const std::string& outDir) {
  clearIn(tempRoot, isTempFolderName, true);
  clearHiddenCopies(outDir);
}

std::string tempRoot() { return systemTempDir(); }

Error makeTempFolder(const std::string& prefix, std::string* path, PathLock* lock) {
  const std::string root = tempRoot();
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string candidate = joinPath(root, prefix + randomHex(6));
    if (int e = makeFolder(candidate, true)) {
      if (e == EEXIST) continue;
      return pathError("mkdir", candidate, e);
    }
    // The folder is the caller's the moment it exists: a swap cannot fail,
    // so a fault below still leaves it named where the caller removes it.
    // An flock lasts as long as the open file that holds it, and the system
    // lets it go when the process dies however it dies: so a folder that a
    // starting Vellora can lock belongs to no live process.
    path->swap(candidate);
    switch (lockPath(*path, true, lock)) {
      case LockState::kGone:
        // A starting Vellora found the new folder unlocked in the instant
        // before our lock, took it for a leftover and removed it.
        path->clear();
        continue;
      case LockState::kLocked:
        break;
      default:
        // A file system without locks: the folder works unlocked, and a
        // clean-up, which cannot lock it either, leaves it alone.
        break;
    }
    return Error();
  }
  return Error("mkdir " + joinPath(root, prefix + "*") + ": no free name found");
}

Error makeFolders(const std::string& path) {
  if (path.empty()) return Error("mkdir : no such file or directory");
  PathInfo info;
  if (pathInfo(path, true, &info) == 0) {
    if (info.isFolder) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parents first, then this folder.
  const std::string parent = parentPath(path);
  if (parent != "." && parent != path) {
    if (Error err = makeFolders(parent)) return err;
  }
  if (int e = makeFolder(path, false)) {
    if (e == EEXIST && pathInfo(path, true, &info) == 0 && info.isFolder) return Error();
    return pathError("mkdir", path, e);
  }
  return Error();
}

std::string defaultOutDir() {
  std::string set = environmentValue("VELLORA_OUT_DIR");
  if (!set.empty()) return set;
  std::string docs = documentsDir();
  if (docs.empty()) docs = joinPath(homeDir(), "Documents");
  return joinPath(docs, "Vellora");
}

std::string validDir(const std::string& candidate, const std::string& fallback) {
  // pathInfo refuses a path with a NUL in it: what follows the NUL ("/../..")
  // must not ride along on a folder that the part before it names.
  PathInfo info;
  if (!candidate.empty() && pathInfo(candidate, true, &info) == 0 && info.isFolder)
    return candidate;
  makeFolders(fallback);  // a failure surfaces later as a save error
  return fallback;
}


}  // namespace vellora
