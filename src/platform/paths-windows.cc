// Windows paths: either slash separates, the backslash is written, and a
// path may begin with a drive ("C:") or a network share ("\\server\share").
#include "platform/paths.h"

namespace vellora {

char pathSeparator() { return '\\'; }

char pathListSeparator() { return ';'; }

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') {
    const char d = path[0];
    if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) return 2;
  }
  // "\\server\share": two separators, a server name, one separator, a share
  // name. Anything less is not a network path.
  if (path.size() >= 5 && isPathSeparator(path[0]) && isPathSeparator(path[1]) &&
      !isPathSeparator(path[2]) && path[2] != '.') {
    size_t i = 3;
    while (i < path.size() && !isPathSeparator(path[i])) i++;
    if (i + 1 >= path.size() || isPathSeparator(path[i + 1])) return 0;
    i++;
    while (i < path.size() && !isPathSeparator(path[i])) i++;
    return i;
  }
  return 0;
}

}  // namespace vellora
