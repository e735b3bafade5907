// The reference point of the start-up benchmark: the least a WebKitGTK
// window can be. One window, one web view, a page of one line of text served
// from a custom scheme; prints "ready" when the page has loaded and
// "paint MS" (milliseconds since the epoch) at its first contentful paint.
// With --compositing=off the view does not composite with the GPU.
//
//   g++ -O2 -std=c++17 bare_webview.cpp $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_webview

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

static void serve(WebKitURISchemeRequest* request, gpointer) {
  static const char page[] =
      "<!doctype html><html><head><title>bare</title></head><body><p>bare</p><script>"
      "new PerformanceObserver((list, observer) => {"
      "  for (const entry of list.getEntries()) {"
      "    if (entry.name !== 'first-contentful-paint') continue;"
      "    observer.disconnect();"
      "    window.webkit.messageHandlers.bare.postMessage(String(performance.timeOrigin + entry.startTime));"
      "  }"
      "}).observe({ type: 'paint', buffered: true });"
      "</script></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
  webkit_uri_scheme_request_finish(request, stream, std::strlen(page), "text/html");
  g_object_unref(stream);
}

static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

static void on_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("paint %s\n", text);
  std::fflush(stdout);
  g_free(text);
}

int main(int argc, char** argv) {
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_paint), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  if (argc > 1 && std::strcmp(argv[1], "--compositing=off") == 0) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
