#include "output/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vellora {

namespace {

constexpr int kUniqueTries = 10000;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}


// The last element of a sent file name, without any folder part.
std::string sentBase(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}


// Lexical clean-up of a path: repeated separators, "." elements and ".."
// after a named element are removed.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(dir + "/" + name);
}


std::string_view extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (isSeparator(c)) return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string cleanNameChars(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8Length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // each byte of an invalid sequence
      i++;
    } else if (n == 1 && (c < 32 || std::strchr("<>:\"/\\|?*", c))) {
      out += '_';
      i++;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string baseName(std::string_view name) {
  // The last element, with a drive name and trailing separators dropped.
  std::string_view el = name;
  if (el.size() >= 2 && el[1] == ':' &&
      ((el[0] >= 'a' && el[0] <= 'z') || (el[0] >= 'A' && el[0] <= 'Z')))
    el.remove_prefix(2);
  while (!el.empty() && isSeparator(el.back())) el.remove_suffix(1);
  if (el.empty()) {
    el = name.empty() ? std::string_view(".") : std::string_view("\\");
  } else {
    size_t cut = el.find_last_of("/\\");
    if (cut != std::string_view::npos) el.remove_prefix(cut + 1);
  }
  std::string_view ext = extensionOf(name);
  if (!ext.empty() && el.size() >= ext.size() &&
      el.substr(el.size() - ext.size()) == ext)
    el.remove_suffix(ext.size());

  std::string out = cleanNameChars(el);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "document" : out;
}


std::string uniquePath(const std::string& dir, const std::string& name) {
  std::string_view ext = extensionOf(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  std::string candidate = joinPath(dir, name);
  for (int n = 2;; n++) {
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    // Whatever stands there, or whatever stops us from asking, the name
    // counts as taken. The search ends after a bound and hands on its last
    // candidate, whose move will then fail and be reported.
    if (n > kUniqueTries) return candidate;
    candidate = joinPath(dir, format("%s (%d)%s", stem.c_str(), n,
                                     std::string(ext).c_str()));
  }
}


}  // namespace vellora
