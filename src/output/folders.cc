#include "output/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "output/names.h"
#include "platform/platform.h"

namespace vellora {

namespace {

// Written once by the entry thread before the server starts.
std::string gDefaultOut;

}  // namespace

const std::string& defaultOut() { return gDefaultOut; }
void setDefaultOut(std::string dir) { gDefaultOut = std::move(dir); }

std::string randomHex(size_t bytes) {
  unsigned char raw[16];
  bytes = std::min(bytes, sizeof raw);
  if (randomBytes(raw, bytes)) {
    // The random source never fails once start-up has read from it; should
    // it, a clock-based suffix still makes a new name likely.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(raw, &t, std::min(bytes, sizeof t));
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; i++) {
    s += kDigits[raw[i] >> 4];
    s += kDigits[raw[i] & 15];
  }
  return s;
}

FolderGuard::~FolderGuard() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string tempRoot() { return systemTempDir(); }

Error makeTempFolder(const std::string& prefix, std::string* path) {
  const std::string root = tempRoot();
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string candidate = joinPath(root, prefix + randomHex(6));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      // A move cannot fail: the folder is the caller's the moment it exists.
      *path = std::move(candidate);
      return Error();
    }
    if (errno != EEXIST) return pathError("mkdir", candidate, errno);
  }
  return Error("mkdir " + joinPath(root, prefix + "*") + ": no free name found");
}

Error makeFolders(const std::string& path) {
  if (path.empty()) return Error("mkdir : no such file or directory");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return pathError("mkdir", path, ENOTDIR);
  }
  // Make the parents first, then this folder.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t cut = parent.find_last_of('/');
  if (cut != std::string::npos && cut > 0) {
    if (Error err = makeFolders(parent.substr(0, cut))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Error();
    return pathError("mkdir", path, e);
  }
  return Error();
}

std::string defaultOutDir() {
  const char* set = std::getenv("VELLORA_OUT_DIR");
  if (set && *set) return set;
  std::string docs = documentsDir();
  if (docs.empty()) docs = joinPath(homeDir(), "Documents");
  return joinPath(docs, "Vellora");
}

std::string validDir(const std::string& candidate) {
  struct stat st;
  if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return candidate;
  const std::string& fallback = defaultOut();
  makeFolders(fallback);  // a failure surfaces later as a save error
  return fallback;
}


}  // namespace vellora
