// The boundary between the program and its window module. The window (GTK
// and WebKitGTK) is built as a module of its own, libvellora-window.so, that
// the program loads only when it opens its window: serve-only starts stay
// free of the toolkit's libraries, and a machine without them still gets
// the page in its browser. Internal to the platform layer, Linux only: the
// module is window-linux.cc, its caller ui-linux.cc.
#pragma once

#include <cstddef>

extern "C" {

// What the program hands the module.
struct VelloraWindowArgs {
  const char* address;   // the page address
  const char* dataDir;   // the web view's data folder (made by the caller)
  const char* logoSvg;   // the logo, SVG bytes, for the window icon
  size_t logoSize;
  // Set to the window's X11 id once it is on screen, back to 0 when it is
  // gone (an unsigned long, written atomically). Read by request threads.
  void (*setWindowId)(unsigned long id);
};

// Shows the page in the window and runs the event loop on the calling
// thread until the window is closed: returns 0 then. Returns 1 at once when
// no window can be made (no display), or when the web view's process died
// before the page was shown (the window is gone again by then).
typedef int (*VelloraRunWindow)(const VelloraWindowArgs* args);

}  // extern "C"

// The name of the entry point in the module.
inline constexpr const char* kVelloraRunWindow = "vellora_run_window";
