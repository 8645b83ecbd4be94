// runUI on Linux: loads the window module (window-module.h) and runs it;
// without a window, the page goes to the browser (shell-linux.cc).
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "embedded.h"
#include "platform/desktop-linux.h"
#include "platform/platform.h"
#include "platform/window-module.h"

namespace vellora {

namespace {

// The X11 id of the window while it is on screen, else 0. Written by the
// entry thread, read by request threads that open a folder dialog.
std::atomic<unsigned long> windowId{0};

void setWindowId(unsigned long id) { windowId = id; }

// $XDG_DATA_HOME/Vellora/WebView, $XDG_DATA_HOME defaulting to
// ~/.local/share. The web view keeps its storage and cache there.
std::string webViewDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base = xdg && *xdg ? std::string(xdg) : homeDir() + "/.local/share";
  return base + "/Vellora/WebView";
}

// The window module's entry point, or null when the module or the
// toolkit's libraries cannot be loaded. The module sits next to the
// program in the build folder, and in lib/vellora beside bin/ once
// installed.
VelloraRunWindow loadWindowModule() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  const std::filesystem::path dir = exe.parent_path();
  for (const auto& candidate :
       {dir / "libvellora-window.so", dir.parent_path() / "lib/vellora/libvellora-window.so"}) {
    if (!std::filesystem::exists(candidate, ec)) continue;
    // Never closed: the toolkit's threads outlive the window.
    void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    return reinterpret_cast<VelloraRunWindow>(dlsym(module, kVelloraRunWindow));
  }
  return nullptr;
}

}  // namespace

std::string dialogParent() {
  unsigned long id = windowId;
  return id ? std::to_string(id) : std::string();
}

void runUI(const std::string& address) {
  const std::string dataDir = webViewDataDir();
  // A folder that cannot be made is not fatal: the web view is given the
  // path anyway and works without storage.
  std::error_code ignored;
  std::filesystem::create_directories(dataDir, ignored);

  if (VelloraRunWindow run = loadWindowModule()) {
    std::string_view logo = embeddedFile("ui/logo.svg").value_or(std::string_view());
    VelloraWindowArgs args{address.c_str(), dataDir.c_str(), logo.data(), logo.size(), setWindowId};
    if (run(&args) == 0) return;  // the user closed the window
  }
  openAddressInBrowser(address);
  blockForever();
}

}  // namespace vellora
