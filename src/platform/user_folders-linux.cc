// The user's folders on Linux: the XDG documents and data folders, the home
// folder from the environment or the password database, and the temporary
// folder.
#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "platform/system.h"
#include "platform/user_folders.h"

namespace vellora {

namespace {

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a shell-quoted
// path that may start with $HOME. A value of just $HOME means the folder is
// turned off.
std::string xdgDocuments(const std::string& file, const std::string& home) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    if (line.compare(i, key.size(), key) != 0) continue;
    std::string v = line.substr(i + key.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
      v.pop_back();
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return "";
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t k = 0; k < v.size(); k++) {
      if (v[k] == '\\' && k + 1 < v.size()) {
        out += v[++k];
      } else {
        out += v[k];
      }
    }
    if (out.starts_with("$HOME")) {
      if (home.empty()) return "";
      out = home + out.substr(5);
    }
    if (out.empty() || out[0] != '/') return "";
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out == home) return "";
    return out;
  }
  return "";
}

}  // namespace

std::string homeDir() {
  std::string h = environmentValue("HOME");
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
  std::string config = environmentValue("XDG_CONFIG_HOME");
  std::string home = homeDir();
  if (config.empty()) {
    if (home.empty()) return "";
    config = home + "/.config";
  }
  return xdgDocuments(config + "/user-dirs.dirs", home);
}

std::string systemTempDir() {
  std::string t = environmentValue("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

std::string appDataDir() {
  std::string data = environmentValue("XDG_DATA_HOME");
  return data.empty() ? homeDir() + "/.local/share" : data;
}

}  // namespace vellora
