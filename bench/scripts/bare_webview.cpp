// The reference point of the start-up benchmark: the least a WebKitGTK
// window can be. One window, one web view, an empty page served from a
// custom scheme; prints "ready" when the page has loaded.
//
//   g++ -O2 -std=c++17 bare_webview.cpp $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_webview

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

static void serve(WebKitURISchemeRequest* request, gpointer) {
  static const char page[] = "<!doctype html><html><head><title>bare</title></head><body></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
  webkit_uri_scheme_request_finish(request, stream, std::strlen(page), "text/html");
  g_object_unref(stream);
}

static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
