// The printing browser on Linux: looked up by name on the search path.
#include "platform/browser.h"

#include "platform/process.h"

namespace vellora {

namespace {

// The browsers that print, most preferred first.
constexpr const char* kBrowsers[] = {"microsoft-edge", "google-chrome", "chromium",
                                     "chromium-browser"};

}  // namespace

std::string installedBrowser() {
  for (const char* name : kBrowsers)
    if (std::string path = findProgram(name); !path.empty()) return path;
  return "";
}

bool browserSandboxUsable() { return !runsAsAdministrator(); }

}  // namespace vellora
