// The installed browser that prints pages to PDF, as each system finds it.
// One implementation file per system; the build picks it.
#pragma once

#include <string>

namespace vellora {

// The full path of the browser to print with, "" when none is installed.
// Linux: the first of Edge, Chrome and Chromium on the program search path.
// Windows: Edge, then Chrome, as registered under App Paths (the machine's
// keys before the user's), then in the program folders.
std::string installedBrowser();

// Whether the browser's own sandbox can run in this process: Chromium
// refuses to start its sandbox as root on Linux.
bool browserSandboxUsable();

}  // namespace vellora
