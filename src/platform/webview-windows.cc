// The window's web view on Windows: a top-level window of Vellora's own with
// a WebView2 controller in it, sized to its client area.
//
// The WebView2 runtime is reached through Microsoft's loader,
// WebView2Loader.dll, which ships beside vellora.exe. It is loaded by its
// full path in the program's folder, never by name: a DLL of that name
// planted in the current folder or on the search path is never looked at.
// Its one entry point is looked up by name. Whatever goes wrong on the way
// (no loader, no runtime, an environment or controller that fails) ends in
// null from createWebViewHost, and runUI shows the page in the browser.
//
// The runtime makes the environment and the controller asynchronously and
// reports them through completion handlers, called from this thread's
// message loop. createWebViewHost pumps messages until both are there, or
// one has failed, and only then answers. The window stays hidden until then,
// so a failure shows nothing at all.
#include "platform/webview-windows.h"

#include <windows.h>

#include <WebView2.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/win32-windows.h"

namespace vellora {
namespace {

constexpr wchar_t kWindowClass[] = L"VelloraWindow";
constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";

// How long the runtime may take to make the environment and the
// controller: a first start on a slow disk takes seconds, a hung one would
// leave the user with nothing on screen at all.
constexpr UINT kCreationTimeoutMs = 60000;
constexpr UINT_PTR kCreationTimer = 1;

// The sizes of the settings are for a screen of 96 dots per inch (100 %);
// on a scaled screen the window keeps the same size to the eye.
constexpr int kBaseDpi = 96;

using CreateEnvironmentWithOptions =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                             ICoreWebView2EnvironmentOptions* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// An owned COM pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Where a call that hands over a reference puts it.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A completion handler that keeps what the runtime reports: its result and
// a reference to the object made. Lives on the heap while the runtime holds
// it; the creating code holds one reference of its own.
template <class Handler, class Result>
class Completion final : public Handler {
 public:
  explicit Completion(const IID& iid) : iid_(iid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = static_cast<Handler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, Result* result) override {
    if (done_) return S_OK;
    done_ = true;
    error_ = error;
    if (SUCCEEDED(error) && result) {
      result->AddRef();
      *result_.put() = result;
    }
    return S_OK;
  }

  bool done() const { return done_; }
  HRESULT error() const { return error_; }
  // The object made, or null after a failure.
  Result* result() const { return SUCCEEDED(error_) ? result_.get() : nullptr; }

 private:
  ~Completion() = default;
  const IID iid_;
  LONG refs_ = 1;
  bool done_ = false;
  HRESULT error_ = E_PENDING;
  ComPtr<Result> result_;
};

using EnvironmentCompletion =
    Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
               ICoreWebView2Environment>;
using ControllerCompletion =
    Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
               ICoreWebView2Controller>;

// The creating code's own reference to a completion.
template <class C>
struct Held {
  explicit Held(const IID& iid) : c(new C(iid)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { c->Release(); }
  C* const c;
};

// The folder this executable was started from, with its final backslash.
std::wstring programFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Loads the loader from the program's own folder, by its full path. The
// loader's own imports come from the system folder only.
HMODULE loadLoader(std::string* why) {
  const std::wstring folder = programFolder();
  if (folder.empty()) {
    *why = "the program's own folder is unknown";
    return nullptr;
  }
  const std::wstring path = folder + kLoaderName;
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    *why = "no WebView2Loader.dll beside the program";
    return nullptr;
  }
  HMODULE loader = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A Windows 7 without the update that brought those flags refuses them;
  // the full path still decides which file is loaded.
  if (!loader && GetLastError() == ERROR_INVALID_PARAMETER)
    loader = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) *why = "WebView2Loader.dll cannot be loaded: " + win::messageOf(GetLastError());
  return loader;
}

std::string hresultText(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

// The dots per inch of `window`, or of the primary screen for none. Asked
// of the functions that Windows 10 brought when they are there, else of the
// screen's device context (the system's setting).
UINT dpiOf(HWND window) {
  using ForWindow = UINT(WINAPI*)(HWND);
  using ForSystem = UINT(WINAPI*)();
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  static const auto forWindow =
      reinterpret_cast<ForWindow>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
  static const auto forSystem =
      reinterpret_cast<ForSystem>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem")));
  UINT dpi = 0;
  if (window && forWindow) dpi = forWindow(window);
  if (!dpi && forSystem) dpi = forSystem();
  if (!dpi) {
    HDC screen = GetDC(nullptr);
    dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
    ReleaseDC(nullptr, screen);
  }
  return dpi ? dpi : kBaseDpi;
}

int scaled(int size, UINT dpi) { return MulDiv(size, static_cast<int>(dpi), kBaseDpi); }

class Win32WebViewHost final : public WebViewHost {
 public:
  explicit Win32WebViewHost(const WebViewSettings& settings) : settings_(settings) {}
  ~Win32WebViewHost() override {
    destroy();
    webView_.reset();
    controller_.reset();
    environment_.reset();
  }

  // Makes the window, the environment and the controller; false, with the
  // reason, when any of them cannot be made.
  bool create(std::string* why) {
    HMODULE loader = loadLoader(why);
    if (!loader) return false;
    auto createEnvironment = reinterpret_cast<CreateEnvironmentWithOptions>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (!createEnvironment) {
      *why = "WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions";
      return false;
    }
    if (!makeWindow(why)) return false;

    SetTimer(window_, kCreationTimer, kCreationTimeoutMs, nullptr);
    Held<EnvironmentCompletion> environment(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
    const wchar_t* dataDir = settings_.userDataDir.empty() ? nullptr : settings_.userDataDir.c_str();
    HRESULT hr = createEnvironment(nullptr, dataDir, nullptr, environment.c);
    if (FAILED(hr)) {
      *why = "no WebView2 runtime (" + hresultText(hr) + ")";
      return false;
    }
    if (!pumpUntilDone(*environment.c, "environment", why)) return false;
    environment.c->result()->AddRef();
    *environment_.put() = environment.c->result();

    Held<ControllerCompletion> controller(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
    hr = environment_->CreateCoreWebView2Controller(window_, controller.c);
    if (FAILED(hr)) {
      *why = "the web view's controller cannot be made (" + hresultText(hr) + ")";
      return false;
    }
    if (!pumpUntilDone(*controller.c, "controller", why)) return false;
    KillTimer(window_, kCreationTimer);
    controller.c->result()->AddRef();
    *controller_.put() = controller.c->result();

    hr = controller_->get_CoreWebView2(webView_.put());
    if (FAILED(hr) || !webView_) {
      *why = "the controller has no web view (" + hresultText(hr) + ")";
      return false;
    }
    ComPtr<ICoreWebView2Settings> webSettings;
    if (SUCCEEDED(webView_->get_Settings(webSettings.put())) && webSettings) {
      webSettings->put_AreDevToolsEnabled(settings_.debugging);
      webSettings->put_AreDefaultContextMenusEnabled(settings_.debugging);
    }
    fitWebView();
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
    return true;
  }

  void setMinimumSize(int width, int height) override {
    minWidth_ = width;
    minHeight_ = height;
  }

  void navigate(const std::string& address) override {
    std::wstring wide;
    if (webView_ && win::toWide(address, &wide)) webView_->Navigate(wide.c_str());
  }

  void run() override {
    running_ = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    running_ = false;
  }

  // After the user closed the window there is nothing left to do: the
  // process ends right after, and the window goes with it.
  void destroy() override {
    if (!closed_ && window_ && IsWindow(window_)) DestroyWindow(window_);
  }

 private:
  bool makeWindow(std::string* why) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const LPCWSTR icon = MAKEINTRESOURCEW(settings_.iconResource);
    bigIcon_ = static_cast<HICON>(LoadImageW(instance, icon, IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                             GetSystemMetrics(SM_CYICON), 0));
    smallIcon_ = static_cast<HICON>(LoadImageW(instance, icon, IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), 0));
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &Win32WebViewHost::windowProc;
    wc.hInstance = instance;
    wc.hIcon = bigIcon_;
    wc.hIconSm = smallIcon_;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      *why = "the window class cannot be registered: " + win::messageOf(GetLastError());
      return false;
    }
    // The frame is included in the size; the window is centred on the
    // primary screen, but never pushed off its top or left edge.
    const UINT dpi = dpiOf(nullptr);
    const int width = scaled(settings_.width, dpi), height = scaled(settings_.height, dpi);
    const int x = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
    const int y = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);
    window_ = CreateWindowExW(0, kWindowClass, settings_.title.c_str(), WS_OVERLAPPEDWINDOW, x, y,
                              width, height, nullptr, nullptr, instance, this);
    if (!window_) {
      *why = "the window cannot be made: " + win::messageOf(GetLastError());
      return false;
    }
    if (bigIcon_) SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    if (smallIcon_)
      SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    return true;
  }

  // Runs the thread's messages until `completion` reports, the creation
  // time runs out or the loop is told to quit.
  template <class C>
  bool pumpUntilDone(const C& completion, const char* what, std::string* why) {
    MSG msg;
    while (!completion.done() && !timedOut_) {
      BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got <= 0) {
        if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
        *why = std::string("the loop ended while the web view's ") + what + " was being made";
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!completion.done()) {
      *why = std::string("the web view's ") + what + " took too long to be made";
      return false;
    }
    if (!completion.result()) {
      *why = std::string("the web view's ") + what + " cannot be made (" +
             hresultText(completion.error()) + ")";
      return false;
    }
    return true;
  }

  // Sizes the web view to the client area.
  void fitWebView() {
    if (!controller_) return;
    RECT client;
    GetClientRect(window_, &client);
    controller_->put_Bounds(client);
  }

  // The smallest size the window may take, frame included.
  SIZE minimumSize() const {
    const UINT dpi = dpiOf(window_);
    return {scaled(minWidth_, dpi), scaled(minHeight_, dpi)};
  }

  LRESULT handle(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
    switch (message) {
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        const SIZE least = minimumSize();
        info->ptMinTrackSize.x = std::max(info->ptMinTrackSize.x, least.cx);
        info->ptMinTrackSize.y = std::max(info->ptMinTrackSize.y, least.cy);
        return 0;
      }
      case WM_WINDOWPOSCHANGING: {
        // Sizes set by a program, not only by dragging the frame, keep to
        // the minimum; a minimised or maximised window is the system's.
        auto* pos = reinterpret_cast<WINDOWPOS*>(lp);
        if (!(pos->flags & SWP_NOSIZE) && !IsIconic(hwnd) && !IsZoomed(hwnd)) {
          const SIZE least = minimumSize();
          pos->cx = std::max(pos->cx, static_cast<int>(least.cx));
          pos->cy = std::max(pos->cy, static_cast<int>(least.cy));
        }
        break;
      }
      case WM_SIZE:
        if (controller_) {
          // A minimised web view stops drawing.
          const bool visible = wp != SIZE_MINIMIZED;
          if (visible != visible_) {
            visible_ = visible;
            controller_->put_IsVisible(visible);
          }
          if (visible) fitWebView();
        }
        return 0;
      case WM_MOVE:
        // The web view places its own pop-ups (drop-down lists) on screen.
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        return 0;
      case WM_DPICHANGED: {
        // The system's suggestion keeps the window the same size to the eye
        // on the new screen.
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        fitWebView();
        return 0;
      }
      case WM_ACTIVATE: {
        LRESULT r = DefWindowProcW(hwnd, message, wp, lp);
        if (LOWORD(wp) != WA_INACTIVE && settings_.autoFocus && controller_)
          controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        return r;
      }
      case WM_TIMER:
        if (wp == kCreationTimer) {
          KillTimer(window_, kCreationTimer);
          timedOut_ = true;
          return 0;
        }
        break;
      case WM_CLOSE:
        // Closing the window ends Vellora at once: the web view is closed
        // and run() returns, and the process ends with the window still
        // standing. Taking the window down first would only make the user
        // wait for it (a second under Wine without a window manager).
        if (!running_) break;
        closed_ = true;
        if (controller_) controller_->Close();
        PostQuitMessage(0);
        return 0;
      case WM_DESTROY:
        // Taken down some other way: the same end.
        if (!closed_) {
          if (controller_) controller_->Close();
          if (running_) PostQuitMessage(0);
        }
        return 0;
      case WM_NCDESTROY:
        window_ = nullptr;
        break;
    }
    return DefWindowProcW(hwnd, message, wp, lp);
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_NCCREATE) {
      auto* host = static_cast<Win32WebViewHost*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      host->window_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
    }
    auto* host = reinterpret_cast<Win32WebViewHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!host) return DefWindowProcW(hwnd, message, wp, lp);
    if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return host->handle(hwnd, message, wp, lp);
  }

  const WebViewSettings settings_;
  HWND window_ = nullptr;
  HICON bigIcon_ = nullptr, smallIcon_ = nullptr;
  int minWidth_ = 0, minHeight_ = 0;
  bool timedOut_ = false, running_ = false, closed_ = false, visible_ = true;
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> webView_;
};

}  // namespace

std::unique_ptr<WebViewHost> createWebViewHost(const WebViewSettings& settings) {
  // The web view wants a single-threaded apartment on the window's thread.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::string why;
  if (FAILED(com)) {
    why = "COM cannot be set up on the window's thread (" + hresultText(com) + ")";
  } else {
    auto host = std::make_unique<Win32WebViewHost>(settings);
    if (host->create(&why)) return host;
  }
  std::string line = "vellora: no window: " + why + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return nullptr;
}

}  // namespace vellora
