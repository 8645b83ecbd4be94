// The path rules of the system: which characters separate the elements of a
// path, which one Vellora writes, and where a path's volume name ends. Paths
// are cleaned and joined above this layer with these rules alone, so a path
// reads as the system writes it ("C:\Users\Ana\Documents\Vellora" on
// Windows, "/home/ana/Documents/Vellora" on Linux). One implementation file
// per system; the build picks it.
#pragma once

#include <string_view>

namespace vellora {

// The separator Vellora writes between the elements of a path.
char pathSeparator();

// Whether `c` separates the elements of a path ('/' on Linux; '/' and '\'
// on Windows).
bool isPathSeparator(char c);

// The character that separates the paths of a list of them, such as the
// program search path (':' on Linux, ';' on Windows).
char pathListSeparator();

// The length of the volume name at the start of `path`: 0 on Linux; on
// Windows the drive ("C:") or the server and share of a network path
// ("\\server\share"), without the separator that may follow it.
size_t volumeNameLength(std::string_view path);

}  // namespace vellora
