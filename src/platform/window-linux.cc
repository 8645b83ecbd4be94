// Vellora's window on Linux: a GTK 3 window that holds one WebKitGTK web
// view showing the page from the local server. Built as the module
// libvellora-window.so, loaded by runUI (ui-linux.cc); it uses nothing of the
// program but what window-linux.h hands it.
#include "platform/window-linux.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace vellora {

namespace {

constexpr const char* kTitle = "Vellora \u2014 PDF Converter";
constexpr int kWidth = 1180, kHeight = 780;
constexpr int kMinWidth = 940, kMinHeight = 640;
// The sizes desktops pick window icons from: title bars, task switchers,
// docks and high-density screens.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The logo drawn at each icon size. Empty when the SVG loader is missing:
// the window then simply has no icon of its own.
GList* logoIcons(const char* svg, size_t length) {
  if (!svg || !length) return nullptr;
  GList* icons = nullptr;
  for (int size : kIconSizes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/svg+xml", nullptr);
    if (!loader) return icons;
    gdk_pixbuf_loader_set_size(loader, size, size);
    bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg), length, nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) icons = g_list_append(icons, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  return icons;
}

// What ended the event loop.
struct LoopState {
  void (*setWindowId)(unsigned long) = nullptr;
  bool pageShown = false;      // the page's first load was committed
  bool webViewFailed = false;  // the web process died before that
};

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<LoopState*>(data)->pageShown = true;
}

// A web process that cannot run (a missing helper, a sandbox that cannot
// start) dies before the page is shown: that is "no web view", and the
// browser takes over. A crash later, with the page on screen, reloads it.
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* state = static_cast<LoopState*>(data);
  if (state->pageShown) {
    webkit_web_view_reload(view);
    return;
  }
  state->webViewFailed = true;
  gtk_main_quit();
}

// Keyboard focus goes to the page whenever the window becomes active, so
// keys work at once without a click into the page first.
void onActiveChanged(GtkWindow* window, GParamSpec*, gpointer view) {
  if (gtk_window_is_active(window)) gtk_widget_grab_focus(GTK_WIDGET(view));
}

void onRealize(GtkWidget* window, gpointer data) {
  GdkWindow* w = gtk_widget_get_window(window);
  if (w && GDK_IS_X11_WINDOW(w))
    static_cast<LoopState*>(data)->setWindowId(gdk_x11_window_get_xid(w));
}

void onDestroy(GtkWidget*, gpointer data) {
  static_cast<LoopState*>(data)->setWindowId(0);
  gtk_main_quit();
}

}  // namespace
}  // namespace vellora

extern "C" __attribute__((visibility("default"))) int vellora_run_window(
    const VelloraWindowArgs* args) {
  using namespace vellora;

  // No display (neither DISPLAY nor WAYLAND_DISPLAY names one we can open).
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  g_set_prgname("vellora");
  g_set_application_name("Vellora");

  const std::string cacheDir = std::string(args->dataDir) + "/Cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", args->dataDir, "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  LoopState state;
  state.setWindowId = args->setWindowId;
  g_signal_connect(view, "context-menu", G_CALLBACK(noContextMenu), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &state);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &state);
  // Loading starts WebKit's network and web processes, and they take longer
  // to come up than all that follows: start them first, so that building
  // the window and drawing its icons happen while they start.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), args->address);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, kTitle);
  gtk_window_set_default_size(win, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(win, TRUE);
  if (GList* icons = logoIcons(args->logoSvg, args->logoSize)) {
    gtk_window_set_icon_list(win, icons);
    g_list_free_full(icons, g_object_unref);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), view);
  g_signal_connect(window, "realize", G_CALLBACK(onRealize), &state);
  gulong destroyed = g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), &state);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();

  if (state.webViewFailed) {
    g_signal_handler_disconnect(window, destroyed);
    state.setWindowId(0);
    gtk_widget_destroy(window);
    return 1;
  }
  // The user closed the window: it is destroyed already, and the web view
  // with it. The caller ends the process.
  return 0;
}
