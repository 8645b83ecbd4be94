// runUI on Windows: the page in a window of its own when a web view can be
// made (webview-windows.h), else in the default browser through rundll32's
// URL handler.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/process-windows.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "platform/user_folders.h"
#include "platform/webview-windows.h"

namespace vellora {

// Nothing to ready: the window is made on the entry thread by runUI.
void prepareUI() {}

void runUI(const std::string& address) {
  WebViewSettings settings;
  // The web view's profile. A folder that cannot be made is no reason to
  // stop: the host is given the path anyway.
  if (win::toWide(appDataDir() + "\\Vellora\\WebView2", &settings.userDataDir)) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(settings.userDataDir), ignored);
  }
  if (std::unique_ptr<WebViewHost> window = createWebViewHost(settings)) {
    window->setMinimumSize(940, 640);
    window->navigate(address);
    window->run();
    window->destroy();
    return;
  }
  // No window: the default browser shows the page, and the server keeps
  // serving it until Vellora is ended from outside.
  Child child;
  if (Error err =
          startChild({"rundll32", "url.dll,FileProtocolHandler", address}, ChildStart(), &child)) {
    std::string line = "vellora: no window could be made and no browser opened the page (" +
                       err.message() + "); open " + address + " in a web browser\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  blockForever();
}

}  // namespace vellora
