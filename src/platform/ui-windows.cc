// runUI on Windows, until Vellora has a window of its own there: the page
// goes to the default browser through rundll32's URL handler.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/desktop.h"
#include "platform/process-windows.h"
#include "platform/system.h"

namespace vellora {

// Nothing to ready: no window is made yet.
void prepareUI() {}

void runUI(const std::string& address) {
  // The web view's data folder, where the window will keep it. One that
  // cannot be made is no reason to stop.
  std::wstring data;
  if (win::toWide(appDataDir() + "\\Vellora\\WebView2", &data)) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(data), ignored);
  }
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
