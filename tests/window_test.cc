// Vellora's own window, on a display of the test's own (Xvfb), judged
// through the X11 library: what the window manager and the user see.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "desktop_util.h"
#include "server_process.h"

// Last: Xlib's macros (None, Status, Success) clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace vellora::test {
namespace {

using Clock = std::chrono::steady_clock;

bool hasRenderNode() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
    if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = readFile(e.path() / "stat");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent)
      out.push_back(std::stoi(name));
  }
  return out;
}

// The value of `name` in the environment process `pid` started with.
std::string environmentOf(pid_t pid, const std::string& name) {
  const std::string all = readFile("/proc/" + std::to_string(pid) + "/environ");
  const std::string key = name + "=";
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    if (all.compare(at, key.size(), key) == 0)
      return all.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

// One Xvfb for the whole file; every test starts its own Vellora on it.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { screen_ = new VirtualDisplay; }
  static void TearDownTestSuite() {
    delete screen_;
    screen_ = nullptr;
  }

  void SetUp() override {
    // A window that goes away while it is examined is an answer, not a
    // reason for Xlib to end the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    x_ = XOpenDisplay(screen_->name().c_str());
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }

  // Starts the real executable (`exe`, else the one under test) as a user
  // would (no serve-only mode), with the reply probe preloaded and `bin`
  // first on PATH.
  std::unique_ptr<Child> startVellora(const std::string& bin = "", const std::string& exe = "") {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    if (!bin.empty()) path = bin + ":" + path;
    return Child::start({exe.empty() ? velloraExe() : exe},
                        {{"DISPLAY", screen_->name()},
                         {"PATH", path},
                         {"VELLORA_OUT_DIR", dir_ / "out"},
                         {"XDG_DATA_HOME", dir_ / "data"},
                         {"LD_PRELOAD", replyProbe()},
                         {"VELLORA_PROBE_LOG", probeLog()}},
                        {"VELLORA_SERVE_ONLY", "WAYLAND_DISPLAY"}, dir_ / "stderr");
  }

  std::string probeLog() const { return dir_ / "probe.log"; }

  // The text of a UTF8_STRING property, or "".
  std::string utf8Property(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x_, w, XInternAtom(x_, name, False), 0, 1024, False,
                           XInternAtom(x_, "UTF8_STRING", False), &type, &format, &n, &after,
                           &data) == Success &&
        data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  // The CARDINAL items of a property (32-bit items come as longs).
  std::vector<unsigned long> cardinals(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(x_, w, XInternAtom(x_, name, False), 0, 1 << 24, False, XA_CARDINAL,
                           &type, &format, &n, &after, &data) == Success &&
        data) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + n);
      XFree(data);
    }
    return out;
  }

  // The visible top-level window of process `pid` (other than `other`),
  // waiting up to 20 s.
  Window findWindow(pid_t pid, Window other = 0) {
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      Window root, parent, *kids = nullptr;
      unsigned n = 0;
      Window found = 0;
      if (XQueryTree(x_, DefaultRootWindow(x_), &root, &parent, &kids, &n)) {
        for (unsigned i = 0; i < n && !found; i++) {
          auto pids = cardinals(kids[i], "_NET_WM_PID");
          XWindowAttributes a;
          if (pids.size() == 1 && pids[0] == static_cast<unsigned long>(pid) && kids[i] != other &&
              XGetWindowAttributes(x_, kids[i], &a) && a.map_state == IsViewable)
            found = kids[i];
        }
        if (kids) XFree(kids);
      }
      if (found) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  struct Box {
    int x, y, width, height;
  };
  Box box(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(x_, w, &a);
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }

  // Waits up to `seconds` for the window to take the size w by h.
  Box waitForSize(Window win, int w, int h, double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    Box b = box(win);
    while ((b.width != w || b.height != h) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      b = box(win);
    }
    return b;
  }

  // The colour of a pixel of the window as 0xRRGGBB.
  unsigned long pixel(Window w, int x, int y) {
    XImage* img = XGetImage(x_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  }

  // The API requests the probe saw answered, split into their fields.
  struct Answered {
    int port;
    std::string token, request, status;
  };
  std::vector<Answered> answered(size_t atLeast) {
    std::vector<Answered> out;
    const std::regex line(R"((\S+) (\d+) (\S+) (.*) -> (.*))");
    for (const auto& l : waitForLines(probeLog(), atLeast, 20)) {
      std::smatch m;
      if (std::regex_match(l, m, line)) out.push_back({std::stoi(m[2]), m[3], m[4], m[5]});
    }
    return out;
  }

  // What a window manager sends when the user clicks the close button.
  void askToClose(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, False, NoEventMask, &e);
    XFlush(x_);
  }

  // A click of the first button at (x, y) of window `w`, as the user's.
  void click(Window w, int x, int y) {
    Box b = box(w);
    XTestFakeMotionEvent(x_, -1, b.x + x, b.y + y, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
  }

  // Presses the key of `sym`, with Shift when the symbol needs it and with
  // Control when asked.
  void press(KeySym sym, bool control = false, bool pause = true) {
    const KeyCode code = XKeysymToKeycode(x_, sym);
    const bool shift = XkbKeycodeToKeysym(x_, code, 0, 0) != sym;
    const KeyCode shiftKey = XKeysymToKeycode(x_, XK_Shift_L);
    const KeyCode controlKey = XKeysymToKeycode(x_, XK_Control_L);
    if (control) XTestFakeKeyEvent(x_, controlKey, True, CurrentTime);
    if (shift) XTestFakeKeyEvent(x_, shiftKey, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(x_, shiftKey, False, CurrentTime);
    if (control) XTestFakeKeyEvent(x_, controlKey, False, CurrentTime);
    if (!pause) return;
    XFlush(x_);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }

  // Chooses `path` in the toolkit's open dialog: its location field
  // (Control+L), the path typed there, and Return. The path goes in one
  // burst: the field's completion, which comes between keys, would
  // otherwise add to it.
  // Types `path` into the file dialog `dialog` and confirms it. A dialog
  // that is slow to take the keys (a busy machine) is still there after
  // the Return: the keys go again, up to three times.
  void chooseInFileDialog(Window dialog, const std::string& path) {
    for (int attempt = 0; attempt < 3 && viewable(dialog); attempt++) {
      press(XK_l, true);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      for (char c : path) press(static_cast<KeySym>(static_cast<unsigned char>(c)), false, false);
      XFlush(x_);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      press(XK_Return);
      auto until = Clock::now() + std::chrono::seconds(5);
      while (viewable(dialog) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(x_, w, &a) && a.map_state == IsViewable;
  }

  // Waits up to `seconds` for the pixel at (x, y) of `w` to satisfy `ok`;
  // returns its last colour.
  template <typename Test>
  unsigned long waitForPixel(Window w, int x, int y, Test ok, double seconds) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    unsigned long p = pixel(w, x, y);
    while (!ok(p) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      p = pixel(w, x, y);
    }
    return p;
  }

  static VirtualDisplay* screen_;
  Display* x_ = nullptr;
  TempDir dir_;
};

VirtualDisplay* WindowTest::screen_ = nullptr;

TEST_F(WindowTest, ShowsThePageInACentredWindowOfItsOwn) {
  auto v = startVellora();
  Window w = findWindow(v->pid());
  ASSERT_NE(w, 0u) << readFile(dir_ / "stderr");

  EXPECT_EQ(utf8Property(w, "_NET_WM_NAME"), "Vellora \u2014 PDF Converter");
  Box b = box(w);
  EXPECT_EQ(b.width, 1180);
  EXPECT_EQ(b.height, 780);
  EXPECT_EQ(b.x, (screen_->width() - 1180) / 2);
  EXPECT_EQ(b.y, (screen_->height() - 780) / 2);

  // The logo at several sizes, each a square of width * height pixels with
  // transparent rounded corners and an opaque body.
  auto icon = cardinals(w, "_NET_WM_ICON");
  std::vector<unsigned long> sizes;
  for (size_t i = 0; i + 2 <= icon.size();) {
    unsigned long iw = icon[i], ih = icon[i + 1];
    ASSERT_EQ(iw, ih);
    ASSERT_LE(i + 2 + iw * ih, icon.size());
    const unsigned long* px = &icon[i + 2];
    EXPECT_EQ(px[0] >> 24 & 0xff, 0u) << iw;                           // corner
    EXPECT_EQ(px[(ih / 2) * iw + iw / 10] >> 24 & 0xff, 0xffu) << iw;  // left edge, middle
    sizes.push_back(iw);
    i += 2 + iw * ih;
  }
  for (unsigned long want : {16ul, 32ul, 48ul, 64ul, 128ul})
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), want), sizes.end()) << want;

  // The page's own first request reached the server with its token.
  auto got = answered(1);
  ASSERT_FALSE(got.empty()) << readFile(dir_ / "stderr");
  EXPECT_EQ(got[0].request, "GET /api/info HTTP/1.1");
  EXPECT_EQ(got[0].status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(std::regex_match(got[0].token, std::regex("[0-9a-f]{32}")));

  // And the page is on screen: the white app bar with the logo's purple at
  // its left (the logo is an image of its own and may come a moment later).
  auto purple = [](unsigned long p) {
    int r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
    return r > g + 40 && b > g + 80;
  };
  auto until = Clock::now() + std::chrono::seconds(10);
  while ((pixel(w, 600, 20) != 0xffffff || !purple(pixel(w, 23, 31))) && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pixel(w, 600, 20), 0xffffffu);
  EXPECT_TRUE(purple(pixel(w, 23, 31))) << std::hex << pixel(w, 23, 31);

  // Smaller than the minimum is held at the minimum; larger is fine.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x_, w, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 940);
  EXPECT_EQ(hints.min_height, 640);
  XResizeWindow(x_, w, 500, 400);
  XFlush(x_);
  b = waitForSize(w, 940, 640, 5);
  EXPECT_EQ(b.width, 940);
  EXPECT_EQ(b.height, 640);
  XResizeWindow(x_, w, 1300, 900);
  XFlush(x_);
  b = waitForSize(w, 1300, 900, 5);
  EXPECT_EQ(b.width, 1300);
  EXPECT_EQ(b.height, 900);

  EXPECT_TRUE(exists(dir_ / "data/Vellora/WebView"));
  EXPECT_TRUE(v->running());

  // Without graphics hardware the web view draws in software from the
  // start, rather than through an emulated OpenGL: its helper processes are
  // told so.
  if (!hasRenderNode()) {
    auto helpers = childrenOf(v->pid());
    ASSERT_FALSE(helpers.empty());
    for (pid_t helper : helpers)
      EXPECT_EQ(environmentOf(helper, "WEBKIT_DISABLE_DMABUF_RENDERER"), "1") << helper;
  }
}

// A PDF of `pages` pages of 200 x 300 points, each white with its lower
// half filled in pure blue.
std::string halfBluePDF(int pages) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "",
      "<< /Length 26 >>\nstream\n0 0 1 rg 0 0 200 150 re f\nendstream"};
  std::string kids;
  for (int i = 0; i < pages; i++) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 3 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t o : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", o);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST_F(WindowTest, AChosenPdfShowsItsFirstPageInItsRow) {
  const std::string pdf = dir_ / "blue.pdf";
  writeFile(pdf, halfBluePDF(3));
  auto v = startVellora();
  Window w = findWindow(v->pid());
  ASSERT_NE(w, 0u) << readFile(dir_ / "stderr");
  ASSERT_FALSE(answered(1).empty()) << readFile(dir_ / "stderr");
  auto white = [](unsigned long p) { return p == 0xffffff; };
  ASSERT_EQ(waitForPixel(w, 600, 20, white, 10), 0xffffffu);

  // The drop zone opens the toolkit's file chooser.
  click(w, 412, 305);
  const Window dialog = findWindow(v->pid(), w);
  ASSERT_NE(dialog, 0u) << "no file dialog";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  chooseInFileDialog(dialog, pdf);
  ASSERT_FALSE(viewable(dialog)) << "the file dialog took no file";

  // The row's picture place, at the left of the first row: the badge's
  // colour until the page is drawn there, white above and blue below.
  auto blue = [](unsigned long p) {
    int r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
    return b > 200 && r < 60 && g < 60;
  };
  EXPECT_TRUE(blue(waitForPixel(w, 63, 474, blue, 60))) << std::hex << pixel(w, 63, 474) << "\n"
                                                        << readFile(dir_ / "stderr");
  EXPECT_EQ(pixel(w, 63, 452), 0xffffffu);
  EXPECT_TRUE(v->running());
}

TEST_F(WindowTest, FolderDialogIsTiedToTheWindowAndClosingEndsTheProcess) {
  TempDir bin;
  const std::string log = bin / "zenity.log";
  // A dialog that stays open until the test is done with it.
  writeStandIn(bin.path(), "zenity",
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n" +
                   "while [ -d '" + bin.path() + "' ] && [ ! -e '" + bin / "release" +
                   "' ]; do sleep 0.02; done\n");
  auto v = startVellora(bin.path());
  Window w = findWindow(v->pid());
  ASSERT_NE(w, 0u) << readFile(dir_ / "stderr");
  auto got = answered(1);
  ASSERT_FALSE(got.empty());

  // A request of our own with the page's token: the dialog, left open.
  httplib::Client c("127.0.0.1", got[0].port);
  c.set_default_headers({{"X-Token", got[0].token}});
  bool replied = true;
  std::thread ask(
      [&] { replied = static_cast<bool>(c.Post("/api/choose-folder", "", "text/plain")); });
  auto args = waitForLines(log, 5);
  EXPECT_EQ(args, (std::vector<std::string>{"--file-selection", "--directory",
                                            "--title=Choose where Vellora saves files", "--modal",
                                            "--attach=" + std::to_string(w)}));

  // The close button: the process ends at once with status 0, abandoning
  // the request that waits for the dialog.
  askToClose(w);
  int status = v->waitEnd(10);
  writeFile(bin / "release", "");
  ask.join();
  ASSERT_NE(status, -1) << "still running after the close request";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(replied);
}

TEST_F(WindowTest, WithoutItsWindowModuleThePageGoesToTheBrowser) {
  // The program alone, as on a machine without the toolkit's libraries.
  TempDir bin;
  const std::string exe = bin / "vellora";
  auto cp = runCommand({"cp", velloraExe(), exe});
  ASSERT_EQ(cp.exitCode, 0) << cp.err;
  const std::string log = bin / "xdg-open.log";
  writeStandIn(bin.path(), "xdg-open", "printf '%s\\n' \"$@\" >> '" + log + "'\n");
  auto v = startVellora(bin.path(), exe);
  auto args = waitForLines(log, 1);
  ASSERT_EQ(args.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(args[0], m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{32}))")))
      << args[0];
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  c.set_default_headers({{"X-Token", m[2]}});
  auto res = c.Post("/api/info", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(v->running());
  EXPECT_EQ(readFile(dir_ / "stderr"), "");
}

}  // namespace
}  // namespace vellora::test
