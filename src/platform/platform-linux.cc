// The Linux face of the platform layer: XDG folders, random bytes through
// getrandom, renames that never replace, file-system syncs and the time.
#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace vellora {

namespace {

// Unset and empty variables both give "", so callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a shell-quoted
// path that may start with $HOME. A value of just $HOME means the folder is
// turned off.
std::string xdgDocuments(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  // The first line with the key decides; a missing or unreadable file reads no lines and gives "".
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.compare(i, key.size(), key) != 0) continue;
    std::string v = line.substr(i + key.size());
    // Trailing blanks and a CR are trimmed first, so the closing quote sits last for the check
    // below.
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
      v.pop_back();
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return "";
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t k = 0; k < v.size(); k++) {
      // A backslash keeps the next character as written; a lone backslash at the end stays.
      if (v[k] == '\\' && k + 1 < v.size()) {
        out += v[++k];
      } else {
        out += v[k];
      }
    }
    // With home "/home/ana", "$HOME/Documents" becomes "/home/ana/Documents".
    if (out.rfind("$HOME", 0) == 0) {
      if (home.empty()) return "";
      out = home + out.substr(5);
    }
    // Relative results are refused, and trailing slashes are trimmed so that "$HOME/" also equals
    // home and counts as turned off.
    if (out.empty() || out[0] != '/') return "";
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out == home) return "";
    return out;
  }
  return "";
}

}  // namespace

std::string homeDir() {
  // HOME wins over the password database.
  std::string h = env("HOME");
  if (!h.empty()) return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return "";
}

std::string documentsDir() {
  std::string config = env("XDG_CONFIG_HOME");
  std::string home = homeDir();
  // A set XDG_CONFIG_HOME is read even without a home; values starting with $HOME then give "".
  if (config.empty()) {
    if (home.empty()) return "";
    config = home + "/.config";
  }
  return xdgDocuments(config + "/user-dirs.dirs", home);
}

std::string systemTempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

Error randomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error("reading the system's random source failed: " +
                   systemMessage(errno));
    }
    got += static_cast<size_t>(r);
  }
  return Error();
}

int renameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only a missing no-replace rename falls back; EEXIST and EXDEV reach the caller with errno set.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a hard link refuses an
  // existing name just the same.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

Error syncFileSystem(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  int rc = ::syncfs(fd);
  // errno is saved before close, which may change it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return pathError("sync", dir, err);
  return Error();
}

void startWriteback(int fd, int64_t offset, int64_t length) {
  // The result is not checked: this is a hint only.
  sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  // Any failure of stat reads as 0, like an empty file.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string localTimeStamp() {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // "YYYY/MM/DD HH:MM:SS" is 19 characters, so 32 bytes hold it with its NUL.
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  return when;
}

void blockForever() {
  // pause returns after each handled signal, hence the loop.
  for (;;) pause();
}

}  // namespace vellora
