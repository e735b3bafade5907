// The reference point of the start-up benchmark: the least a WebKitGTK
// window can be. One window, one web view, a page of one line of text served
// from a custom scheme; prints "ready" when the page has loaded and
// "paint MS" (milliseconds since the epoch) at its first contentful paint.
// With --compositing=off the view does not composite with the GPU. With
// --bundle=DIR (the front end as built, with its index.html), once it has
// painted the page reads and runs the front end's scripts from DIR without
// rendering anything (the page has no element for it to render into): the
// entry and the module it starts, timed from the first import to the end of
// the last, printed as "run MS" (a duration).
//
//   g++ -O2 -std=c++17 bare_webview.cpp $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_webview

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

static std::string bundle;   // the front end's folder, or empty
static std::string entry;    // its entry script, as index.html names it
static std::string starter;  // the module the entry starts the front end with

static std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

static void finish(WebKitURISchemeRequest* request, std::string text, const char* type) {
  auto* kept = new std::string(std::move(text));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kept->data(), static_cast<gssize>(kept->size()), [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "text", kept, [](gpointer p) { delete static_cast<std::string*>(p); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kept->size()), type);
  g_object_unref(stream);
}

static void serve(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (!bundle.empty() && path != "/index.html") {
    // The front end's own files; scripts as modules need their type.
    const bool script = path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0;
    finish(request, file_text(bundle + path), script ? "text/javascript" : "application/octet-stream");
    return;
  }
  std::string page =
      "<!doctype html><html><head><title>bare</title></head><body><p>bare</p><script>"
      "new PerformanceObserver((list, observer) => {"
      "  for (const entry of list.getEntries()) {"
      "    if (entry.name !== 'first-contentful-paint') continue;"
      "    observer.disconnect();"
      "    window.webkit.messageHandlers.bare.postMessage(String(performance.timeOrigin + entry.startTime));";
  if (!bundle.empty()) {
    // After the paint, so that it is the bare page's own.
    page += "    setTimeout(async () => {"
            "      const t = performance.now();"
            "      await import('." +
            entry +
            "');"
            "      await import('./assets/" +
            starter +
            "');"
            "      window.webkit.messageHandlers.bare.postMessage('run ' + (performance.now() - t));"
            "    }, 0);";
  }
  page += "  }"
          "}).observe({ type: 'paint', buffered: true });"
          "</script></body></html>";
  finish(request, std::move(page), "text/html");
}

static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
}

static void on_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  if (std::strncmp(text, "run ", 4) == 0) {
    std::printf("%s\n", text);
  } else {
    std::printf("paint %s\n", text);
  }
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
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--compositing=off") == 0) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (std::strncmp(argv[i], "--bundle=", 9) == 0) {
      bundle = argv[i] + 9;
      // <script type="module" crossorigin src="./assets/index-….js">
      const std::string index = file_text(bundle + "/index.html");
      const auto src = index.find("src=\"./assets/");
      if (src == std::string::npos) return 102;
      entry = index.substr(src + 6, index.find('"', src + 5) - src - 6);
      GDir* assets = g_dir_open((bundle + "/assets").c_str(), 0, nullptr);
      if (!assets) return 102;
      while (const char* name = g_dir_read_name(assets)) {
        if (g_str_has_prefix(name, "start-") && g_str_has_suffix(name, ".js")) starter = name;
      }
      g_dir_close(assets);
      if (starter.empty()) return 102;
    }
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
