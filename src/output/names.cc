#include "output/names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace vellora {

namespace {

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


// Lexical clean-up of a path by the system's rules: repeated separators,
// "." elements and ".." after a named element are removed, ".." right after
// the root is dropped, and every separator is written as the system writes
// it. The volume name ("C:" on Windows) is kept as it stands.
std::string cleanPath(const std::string& path) {
  const size_t vol = volumeNameLength(path);
  std::string out = path.substr(0, vol);
  for (char& c : out)
    if (isPathSeparator(c)) c = pathSeparator();
  const bool rooted = vol < path.size() && isPathSeparator(path[vol]);
  if (rooted) out += pathSeparator();
  std::vector<std::string_view> parts;
  const std::string_view rest = std::string_view(path).substr(vol);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isPathSeparator(rest[j])) j++;
    std::string_view el = rest.substr(i, j - i);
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
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += pathSeparator();
    out += parts[k];
  }
  // Nothing left: "." for a path with no volume, else "C:." the way a
  // drive-relative path names its drive's current folder.
  if (parts.empty() && !rooted) out += '.';
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(dir + pathSeparator() + name);
}

// The folder part of `path`, by the system's rules: everything before its
// last element, the root kept ("/" for "/a"; "." when there is no folder
// part).
std::string parentPath(const std::string& path) {
  const size_t vol = volumeNameLength(path);
  size_t end = path.size();
  while (end > vol && isPathSeparator(path[end - 1])) end--;
  while (end > vol && !isPathSeparator(path[end - 1])) end--;
  if (end == vol) return vol ? path.substr(0, vol) + "." : ".";
  return cleanPath(path.substr(0, end));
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

namespace {

// Whether `head` (a name's part before its first dot, without the spaces
// after it) is a name Windows keeps for a device, in any letter case:
// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 and COM or LPT with a
// superscript 1, 2 or 3.
bool isDeviceName(std::string_view head) {
  const std::string h = lowerAscii(std::string(head));
  if (h == "con" || h == "prn" || h == "aux" || h == "nul") return true;
  if (h.size() < 4 || (h.compare(0, 3, "com") != 0 && h.compare(0, 3, "lpt") != 0)) return false;
  const std::string_view n = std::string_view(h).substr(3);
  return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\xC2\xB9" || n == "\xC2\xB2" ||
         n == "\xC2\xB3";
}

}  // namespace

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
  if (out.empty()) return "document";
  // Windows reads a name whose part before the first dot is a device's
  // ("con", "nul.tar", "com1 .x") as that device, in every folder: an
  // underscore after that part keeps it a file on every system.
  size_t head = out.find('.');
  if (head == std::string::npos) head = out.size();
  size_t end = head;
  while (end > 0 && out[end - 1] == ' ') end--;
  if (isDeviceName(std::string_view(out).substr(0, end))) out.insert(end, "_");
  return out;
}


std::string_view cutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t n = maxBytes;
  // Back off over continuation bytes (10xxxxxx) to the start of a character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return text.substr(0, n);
}

bool fitName(std::string_view stem, std::string_view tail, int n, size_t limit,
             std::string* out) {
  const std::string whole = std::string(stem) + std::string(tail);
  // The number goes before the last dot of the whole name; only the part of
  // the stem in front of that place is cut.
  const std::string_view ext = extensionOf(whole);
  const size_t before = whole.size() - ext.size();
  const size_t cuttable = std::min(stem.size(), before);
  const std::string number = n > 1 ? format(" (%d)", n) : std::string();
  const size_t fixed = whole.size() - cuttable + number.size();
  std::string_view kept = std::string_view(whole).substr(0, cuttable);
  if (whole.size() + number.size() > limit) {
    if (fixed >= limit) return false;
    kept = cutUtf8(kept, limit - fixed);
    if (kept.empty()) return false;
  }
  *out = std::string(kept) + whole.substr(cuttable, before - cuttable) + number + std::string(ext);
  return true;
}

Error uniquePath(const std::string& dir, std::string_view stem, std::string_view tail,
                 std::string* path) {
  // Joining cleans ".." away, and with it an element holding a NUL: such a
  // folder is refused before it can lead anywhere else.
  if (dir.find('\0') != std::string::npos) return pathError("lstat", dir, EINVAL);
  const size_t limit = maxNameBytes(dir);
  std::string name;
  for (int n = 1;; n++) {
    if (!fitName(stem, tail, n, limit, &name))
      return pathError("lstat", joinPath(dir, std::string(stem) + std::string(tail)),
                       ENAMETOOLONG);
    std::string candidate = joinPath(dir, name);
    PathInfo info;
    int e = pathInfo(candidate, false, &info);
    if (e == ENOENT) {
      *path = candidate;
      return Error();
    }
    // Anything standing there takes the name; any other answer is a fault
    // that no other name would escape.
    if (e != 0) return pathError("lstat", candidate, e);
  }
}

std::string hiddenCopyName(std::string_view name, std::string_view hex, size_t limit) {
  const std::string mark = ".vellora-" + std::string(hex) + ".part";
  const size_t room = limit > mark.size() + 1 ? limit - mark.size() - 1 : 0;
  return "." + std::string(cutUtf8(name, room)) + mark;
}

namespace {

bool lowerHex(std::string_view s, size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool isHiddenCopyName(std::string_view name) {
  static constexpr std::string_view kMark = ".vellora-", kEnd = ".part";
  const size_t hex = 8;
  const size_t tail = kMark.size() + hex + kEnd.size();
  // A dot, at least one character of the name, then the mark.
  if (name.size() < 2 + tail || name[0] != '.') return false;
  std::string_view end = name.substr(name.size() - tail);
  return end.substr(0, kMark.size()) == kMark && end.substr(kMark.size() + hex) == kEnd &&
         lowerHex(end.substr(kMark.size(), hex), hex);
}

bool isTempFolderName(std::string_view name) {
  for (std::string_view prefix : {std::string_view("vellora-job-"), std::string_view("vellora-")})
    if (name.substr(0, prefix.size()) == prefix && lowerHex(name.substr(prefix.size()), 12))
      return true;
  return false;
}

}  // namespace vellora
