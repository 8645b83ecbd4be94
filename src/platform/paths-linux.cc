// Linux paths: one separator, no volume names.
#include "platform/paths.h"

namespace vellora {

char pathSeparator() { return '/'; }

char pathListSeparator() { return ':'; }

bool isPathSeparator(char c) { return c == '/'; }

size_t volumeNameLength(std::string_view) { return 0; }

}  // namespace vellora
