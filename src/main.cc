// Startup only: the access token, the default output folder, the listener,
// the server thread, then the window or serve-only mode.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/context.h"
#include "app/routes.h"
#include "output/folders.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "server/frame.h"

namespace vellora {
namespace {

// A start-up failure: a dated line on standard error, exit status 1.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s %s\n", localTimeStamp().c_str(), message.c_str());
  std::exit(1);
}

int run() {
  const bool windowed = environmentValue("VELLORA_SERVE_ONLY").empty();
  if (windowed) prepareUI();

  unsigned char raw[16];
  if (Error err = randomBytes(raw, sizeof raw)) fatal(err.message());
  // Lives for the whole process: serving threads may still use it at exit.
  auto* app = new AppContext(hexDigits(raw, sizeof raw), defaultOutDir());
  // A failure here is not fatal: the folder is made again when it is used.
  makeFolders(app->defaultOut);
  // What a killed Vellora left behind goes, in the background: the first
  // answer must not wait for a large leftover to be removed.
  std::thread([out = app->defaultOut] { clearLeftovers(tempRoot(), out); }).detach();

  // Lives for the whole process: serving threads may still use it at exit.
  auto* svr = new FrameServer;
  std::string err;
  int port = bindLoopback(*svr, &err);
  if (port < 0) fatal(err);
  const std::string address =
      "http://127.0.0.1:" + std::to_string(port) + "/?t=" + app->token;
  installRoutes(*svr, newMux(*app), app->token);
  std::thread([svr] { svr->listen_after_bind(); }).detach();

  if (!windowed) {
    std::fputs((address + "\n").c_str(), stdout);
    std::fflush(stdout);
    blockForever();
  }
  runUI(address);
  // The window is closed: end at once, whatever is still in progress.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace vellora

int main() { return vellora::run(); }
