// A fake WebView2Loader.dll for tests of the Windows window, which cannot
// run the real WebView2 runtime. Put next to vellora.exe, it answers the
// loader's two entry points with an environment, a controller, a web view
// and its settings that do nothing but record what the host asks of them.
// The web view itself is stood for by a white child window of the host's
// window, showing the address it was sent to, so a screenshot shows where
// the bounds put it.
//
// The test sets, in the host's environment:
//   VELLORA_FAKE_WEBVIEW2_LOG   a file to which every call appends one JSON
//                               line with "call" and "ms" (milliseconds
//                               since 1970); unset, nothing is recorded.
//   VELLORA_FAKE_WEBVIEW2_FAIL  "runtime-missing": creating an environment
//                               fails at once, as without a runtime;
//                               "environment" or "controller": that creation
//                               completes with E_FAIL.
// A method the host is not expected to call is recorded as
// {"call":"unexpected","interface":...,"slot":N} and answers E_NOTIMPL.
#define CINTERFACE
#define COBJMACROS
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "WebView2.h"
#include "windows_tool.h"

namespace {

using Json = nlohmann::ordered_json;

HINSTANCE self;

using vellora::test::utf8;

Json orNull(const wchar_t* w) { return w ? Json(utf8(w)) : Json(nullptr); }

Json handle(HWND hwnd) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(hwnd)); }

std::wstring env(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  value.resize(GetEnvironmentVariableW(name, value.data(), 32768));
  return value.size() < 32768 ? value : std::wstring();
}

std::string modulePath(HMODULE module) {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(module, path.data(), 32768));
  return utf8(path.c_str());
}

// One line, appended whole (see appendLine): a host killed at any moment
// leaves only whole lines behind.
void log(const char* call, const Json& fields = Json::object()) {
  const std::wstring path = env(L"VELLORA_FAKE_WEBVIEW2_LOG");
  if (path.empty()) return;
  Json line = {{"call", call}, {"ms", vellora::test::wallClockMs()}};
  for (const auto& [key, value] : fields.items()) line[key] = value;
  vellora::test::appendLine(path, line.dump() + "\n");
}

bool failing(const wchar_t* what) { return env(L"VELLORA_FAKE_WEBVIEW2_FAIL") == what; }

// The runtime completes its creations later, from the message loop of the
// thread that asked, never within the call; a host that only works when the
// handler runs at once would be caught here. A thread timer (no window) is
// dispatched to its procedure by DispatchMessage.
SRWLOCK pendingLock = SRWLOCK_INIT;
std::map<UINT_PTR, std::function<void()>> pending;

void CALLBACK onTimer(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  std::function<void()> complete;
  AcquireSRWLockExclusive(&pendingLock);
  if (auto it = pending.find(id); it != pending.end()) {
    complete = std::move(it->second);
    pending.erase(it);
  }
  ReleaseSRWLockExclusive(&pendingLock);
  if (complete) complete();
}

void later(std::function<void()> complete) {
  AcquireSRWLockExclusive(&pendingLock);
  pending[SetTimer(nullptr, 0, 1, onTimer)] = std::move(complete);
  ReleaseSRWLockExclusive(&pendingLock);
}

// Every slot of every vtable starts as a stub of its own that records its
// interface and index, so that a method nobody implemented here shows up in
// the log instead of crashing. On x64 there is a single calling convention
// and the caller cleans the stack, so a stub taking only `This` may stand in
// for any method returning an HRESULT.
enum Interface { kEnvironment, kController, kWebView, kSettings };
constexpr const char* kInterfaceNames[] = {"ICoreWebView2Environment", "ICoreWebView2Controller",
                                           "ICoreWebView2", "ICoreWebView2Settings"};

using Slot = HRESULT(STDMETHODCALLTYPE*)(void*);

template <Interface I, size_t N>
HRESULT STDMETHODCALLTYPE unexpected(void*) {
  log("unexpected", {{"interface", kInterfaceNames[I]}, {"slot", N}});
  return E_NOTIMPL;
}

template <Interface I, typename Vtbl, size_t... N>
Vtbl stubs(std::index_sequence<N...>) {
  static_assert(sizeof(Vtbl) == sizeof...(N) * sizeof(Slot));
  const Slot slots[] = {&unexpected<I, N>...};
  Vtbl vtbl;
  std::memcpy(&vtbl, slots, sizeof vtbl);
  return vtbl;
}

// The stubs, then IUnknown for an object whose first member `iface` is the
// interface (so `This` is the object) and which answers `iid`. Objects are
// never freed: the count is only kept.
template <Interface I, typename Object, const IID& iid, typename Vtbl>
Vtbl vtable() {
  Vtbl v = stubs<I, Vtbl>(std::make_index_sequence<sizeof(Vtbl) / sizeof(Slot)>());
  using Iface = decltype(Object::iface);
  v.QueryInterface = [](Iface* This, REFIID riid, void** out) -> HRESULT {
    if (!out) return E_POINTER;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, iid)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    This->lpVtbl->AddRef(This);
    *out = This;
    return S_OK;
  };
  v.AddRef = [](Iface* This) -> ULONG {
    return InterlockedIncrement(&reinterpret_cast<Object*>(This)->refs);
  };
  v.Release = [](Iface* This) -> ULONG {
    return InterlockedDecrement(&reinterpret_cast<Object*>(This)->refs);
  };
  return v;
}

struct Settings {
  ICoreWebView2Settings iface;
  LONG refs = 1;
  BOOL devTools = TRUE;
  BOOL contextMenus = TRUE;
};

struct WebView {
  ICoreWebView2 iface;
  LONG refs = 1;
  Settings* settings;
  HWND* view;  // the controller's
};

struct Controller {
  ICoreWebView2Controller iface;
  LONG refs = 1;
  HWND parent;
  HWND view = nullptr;
  RECT bounds{};
  BOOL visible = TRUE;
  WebView* webView = nullptr;
};

struct Environment {
  ICoreWebView2Environment iface;
  LONG refs = 1;
};

template <typename Object, typename Iface>
Object* object(Iface* This) {
  return reinterpret_cast<Object*>(This);
}

ICoreWebView2SettingsVtbl settingsVtbl = [] {
  auto v = vtable<kSettings, Settings, IID_ICoreWebView2Settings, ICoreWebView2SettingsVtbl>();
  v.get_AreDevToolsEnabled = [](ICoreWebView2Settings* This, BOOL* enabled) -> HRESULT {
    *enabled = object<Settings>(This)->devTools;
    return S_OK;
  };
  v.put_AreDevToolsEnabled = [](ICoreWebView2Settings* This, BOOL enabled) -> HRESULT {
    log("put_AreDevToolsEnabled", {{"enabled", enabled != FALSE}});
    object<Settings>(This)->devTools = enabled;
    return S_OK;
  };
  v.get_AreDefaultContextMenusEnabled = [](ICoreWebView2Settings* This, BOOL* enabled) -> HRESULT {
    *enabled = object<Settings>(This)->contextMenus;
    return S_OK;
  };
  v.put_AreDefaultContextMenusEnabled = [](ICoreWebView2Settings* This, BOOL enabled) -> HRESULT {
    log("put_AreDefaultContextMenusEnabled", {{"enabled", enabled != FALSE}});
    object<Settings>(This)->contextMenus = enabled;
    return S_OK;
  };
  return v;
}();

ICoreWebView2Vtbl webViewVtbl = [] {
  auto v = vtable<kWebView, WebView, IID_ICoreWebView2, ICoreWebView2Vtbl>();
  v.get_Settings = [](ICoreWebView2* This, ICoreWebView2Settings** settings) -> HRESULT {
    log("get_Settings");
    *settings = &object<WebView>(This)->settings->iface;
    (*settings)->lpVtbl->AddRef(*settings);
    return S_OK;
  };
  v.Navigate = [](ICoreWebView2* This, LPCWSTR uri) -> HRESULT {
    log("Navigate", {{"uri", orNull(uri)}});
    if (HWND view = *object<WebView>(This)->view) SetWindowTextW(view, uri);
    return S_OK;
  };
  return v;
}();

ICoreWebView2ControllerVtbl controllerVtbl = [] {
  auto v =
      vtable<kController, Controller, IID_ICoreWebView2Controller, ICoreWebView2ControllerVtbl>();
  v.get_IsVisible = [](ICoreWebView2Controller* This, BOOL* visible) -> HRESULT {
    *visible = object<Controller>(This)->visible;
    return S_OK;
  };
  v.put_IsVisible = [](ICoreWebView2Controller* This, BOOL visible) -> HRESULT {
    log("put_IsVisible", {{"visible", visible != FALSE}});
    Controller* c = object<Controller>(This);
    c->visible = visible;
    if (c->view) ShowWindow(c->view, visible ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  };
  v.get_Bounds = [](ICoreWebView2Controller* This, RECT* bounds) -> HRESULT {
    *bounds = object<Controller>(This)->bounds;
    return S_OK;
  };
  v.put_Bounds = [](ICoreWebView2Controller* This, RECT r) -> HRESULT {
    log("put_Bounds", {{"bounds", {r.left, r.top, r.right, r.bottom}}});
    Controller* c = object<Controller>(This);
    c->bounds = r;
    if (c->view) MoveWindow(c->view, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    return S_OK;
  };
  v.MoveFocus = [](ICoreWebView2Controller* This,
                   COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
    log("MoveFocus", {{"reason", static_cast<int>(reason)}});
    return S_OK;
  };
  v.get_ParentWindow = [](ICoreWebView2Controller* This, HWND* parent) -> HRESULT {
    *parent = object<Controller>(This)->parent;
    return S_OK;
  };
  v.put_ParentWindow = [](ICoreWebView2Controller* This, HWND parent) -> HRESULT {
    log("put_ParentWindow", {{"parent", handle(parent)}});
    Controller* c = object<Controller>(This);
    c->parent = parent;
    if (c->view) SetParent(c->view, parent);
    return S_OK;
  };
  v.NotifyParentWindowPositionChanged = [](ICoreWebView2Controller* This) -> HRESULT {
    log("NotifyParentWindowPositionChanged");
    return S_OK;
  };
  v.Close = [](ICoreWebView2Controller* This) -> HRESULT {
    log("Close");
    Controller* c = object<Controller>(This);
    if (c->view) DestroyWindow(c->view);
    c->view = nullptr;
    return S_OK;
  };
  v.get_CoreWebView2 = [](ICoreWebView2Controller* This, ICoreWebView2** webView) -> HRESULT {
    log("get_CoreWebView2");
    *webView = &object<Controller>(This)->webView->iface;
    (*webView)->lpVtbl->AddRef(*webView);
    return S_OK;
  };
  return v;
}();

// The stand-in for the web view paints itself white whatever colour its
// parent would give a STATIC control, and all of itself when resized, the
// text being centred.
WNDPROC staticProc;

LRESULT CALLBACK paintWhite(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ERASEBKGND) return 1;
  if (msg == WM_SIZE) InvalidateRect(hwnd, nullptr, FALSE);
  if (msg != WM_PAINT) return CallWindowProcW(staticProc, hwnd, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  wchar_t text[2048];
  GetWindowTextW(hwnd, text, 2048);
  SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
  EndPaint(hwnd, &ps);
  return 0;
}

Controller* newController(HWND parent) {
  auto* c = new Controller{{&controllerVtbl}, 1, parent};
  auto* settings = new Settings{{&settingsVtbl}};
  c->webView = new WebView{{&webViewVtbl}, 1, settings, &c->view};
  c->view = CreateWindowExW(0, L"STATIC", L"web view", WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 0,
                            0, parent, nullptr, self, nullptr);
  if (c->view) {
    staticProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(c->view, GWLP_WNDPROC));
    SetWindowLongPtrW(c->view, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(paintWhite));
  }
  return c;
}

ICoreWebView2EnvironmentVtbl environmentVtbl = [] {
  auto v = vtable<kEnvironment, Environment, IID_ICoreWebView2Environment,
                  ICoreWebView2EnvironmentVtbl>();
  v.CreateCoreWebView2Controller =
      [](ICoreWebView2Environment* This, HWND parent,
         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
    log("CreateCoreWebView2Controller",
        {{"parent", handle(parent)}, {"parentIsWindow", IsWindow(parent) != FALSE}});
    if (!handler) return E_POINTER;
    handler->lpVtbl->AddRef(handler);
    later([parent, handler] {
      const bool fail = failing(L"controller");
      Controller* c = fail ? nullptr : newController(parent);
      const HRESULT hr = fail ? E_FAIL : S_OK;
      log("controllerCompleted", {{"hr", static_cast<int32_t>(hr)}});
      handler->lpVtbl->Invoke(handler, hr, c ? &c->iface : nullptr);
      handler->lpVtbl->Release(handler);
    });
    return S_OK;
  };
  return v;
}();

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browserExecutableFolder, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  log("CreateCoreWebView2EnvironmentWithOptions",
      {{"browserFolder", orNull(browserExecutableFolder)},
       {"userDataFolder", orNull(userDataFolder)},
       {"options", options != nullptr}});
  // Without a runtime the real loader fails here and never calls back.
  if (failing(L"runtime-missing")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (!handler) return E_POINTER;
  handler->lpVtbl->AddRef(handler);
  later([handler] {
    const HRESULT hr = failing(L"environment") ? E_FAIL : S_OK;
    Environment* environment = hr == S_OK ? new Environment{{&environmentVtbl}} : nullptr;
    log("environmentCompleted", {{"hr", static_cast<int32_t>(hr)}});
    handler->lpVtbl->Invoke(handler, hr, environment ? &environment->iface : nullptr);
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder,
                                                 LPWSTR* versionInfo) {
  log("GetAvailableCoreWebView2BrowserVersionString",
      {{"browserFolder", orNull(browserExecutableFolder)}});
  if (!versionInfo) return E_POINTER;
  *versionInfo = nullptr;
  if (failing(L"runtime-missing")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const wchar_t version[] = L"131.0.2903.70";
  *versionInfo = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof version));
  if (!*versionInfo) return E_OUTOFMEMORY;
  std::memcpy(*versionInfo, version, sizeof version);
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    self = instance;
    DisableThreadLibraryCalls(instance);
    log("loaded", {{"module", modulePath(instance)}, {"exe", modulePath(nullptr)}});
  }
  return TRUE;
}
