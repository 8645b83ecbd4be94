// The window's web view on Windows: a top-level window that embeds a
// WebView2 web view. runUI (ui-windows.cc) drives it through these few
// operations only; how the host makes its environment and controller is its
// own business. Internal to the platform layer, Windows only.
#pragma once

#include <memory>
#include <string>

namespace vellora {

// What the window is made with.
struct WebViewSettings {
  std::wstring title = L"Vellora \u2014 PDF Converter";
  // The whole window, frame included; centred on the primary screen, a
  // normal resizable window with title bar, system menu, minimise and
  // maximise buttons, and no parent.
  int width = 1180;
  int height = 780;
  // Off: no developer tools, no default right-click menu.
  bool debugging = false;
  // Where the web view keeps its profile.
  std::wstring userDataDir;
  // The keyboard focus goes to the web view whenever the window is activated.
  bool autoFocus = true;
  // The executable's icon resource.
  int iconResource = 1;
};

class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // The user cannot drag the window smaller than this; it stays resizable.
  virtual void setMinimumSize(int width, int height) = 0;
  virtual void navigate(const std::string& address) = 0;
  // Runs the window's message loop on the calling thread until the window
  // is closed.
  virtual void run() = 0;
  // Asks the window to close; harmless when it is already gone.
  virtual void destroy() = 0;
};

// The window, or null when no web view can be made (no WebView2 runtime).
std::unique_ptr<WebViewHost> createWebViewHost(const WebViewSettings& settings);

}  // namespace vellora
