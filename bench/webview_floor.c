/* The toolkit alone, for bench/window.sh: the least a GTK 3 window with a
 * WebKitGTK web view can do to show a page. It opens a window of Vellora's
 * size, loads the address it is given and runs the loop, and nothing else:
 * no icons, no settings, no data folders, no server of its own. Its time to
 * the page's first answered request is what any program built on these
 * toolkits pays on this machine before its own work counts.
 *   webview_floor URL */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  /* As Vellora does on a machine without a render node. */
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
