// The user's folders as the system names them: documents, home, temporary
// files and program data. One implementation file per system; the build
// picks it.
#pragma once

#include <string>

namespace vellora {

// The user's Documents folder, or "" when the system does not say.
std::string documentsDir();

// The user's home folder, or "" when it cannot be found.
std::string homeDir();

// The folder for temporary files ($TMPDIR on Linux, else /tmp).
std::string systemTempDir();

// The folder where programs keep their data for this user on this machine
// ($XDG_DATA_HOME on Linux, else ~/.local/share).
std::string appDataDir();

}  // namespace vellora
