// runUI on Linux: loads the window module (window-linux.h) and runs it;
// without a window, the page goes to the browser (desktop_shell-linux.cc).
#include "platform/ui-linux.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "embedded.h"
#include "platform/desktop_shell-linux.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "platform/user_folders.h"
#include "platform/window-linux.h"

namespace vellora {

namespace {

// The X11 id of the window while it is on screen, else 0. Written by the
// entry thread, read by request threads that open a folder dialog.
std::atomic<unsigned long> windowId{0};

void setWindowId(unsigned long id) { windowId = id; }

// The web view keeps its storage and cache here.
std::string webViewDataDir() { return appDataDir() + "/Vellora/WebView"; }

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

// Whether this machine has a GPU render node the user may open: the device
// through which the web view's drawing could use graphics hardware.
bool hasRenderNode() {
  DIR* dir = opendir("/dev/dri");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (std::string_view(entry->d_name).substr(0, 7) != "renderD") continue;
    const std::string path = std::string("/dev/dri/") + entry->d_name;
    if (access(path.c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

void prepareUI() {
  // Without a render node there is no graphics hardware to draw with, and
  // WebKit's buffer-sharing renderer would draw the page through Mesa's
  // software OpenGL and copy each frame back: more work than its plain
  // software drawing, and Mesa's start-up on top (a fifth of a window
  // start). The user's own choice, when set, stands. WebKit reads the
  // variable; setting it here, before any thread exists, is what makes
  // setenv safe.
  if (!hasRenderNode()) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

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
