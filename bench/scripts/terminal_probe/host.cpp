// The terminal probe's window: one WebKitGTK view as the product makes it
// (1440x940, no GPU compositing), the probe page served from DIR with QUERY;
// prints the query, the page's result and the web process's peak resident
// memory on one line, and with SHOT.png saves what the view shows at the end.
//   host DIR QUERY [SHOT.png]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>
#include <dirent.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

// Serves the probe page from disk over a custom scheme, samples the web process's memory on a
// timer, and ends when the page posts its result. That message stores the text, takes a last
// sample and then either prints at once or waits for a snapshot first. Everything runs as
// callbacks of the GTK main loop, which is why the state can sit in plain statics.
static std::string dir, query, shot;
static long peak_kb = 0;
static std::string result;

// A file that cannot be opened gives an empty text, not an error.
static std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream t;
  t << in.rdbuf();
  return t.str();
}

// The request's path comes without the query, so index.html is found under the folder whatever
// QUERY holds; the page itself reads the query.
static void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto* kept = new std::string(file_text(dir + path));
  const char* type = "application/octet-stream";
  if (g_str_has_suffix(path.c_str(), ".js")) type = "text/javascript";
  if (g_str_has_suffix(path.c_str(), ".html")) type = "text/html";
  if (g_str_has_suffix(path.c_str(), ".css")) type = "text/css";
  if (g_str_has_suffix(path.c_str(), ".woff2")) type = "font/woff2";
  GInputStream* stream = g_memory_input_stream_new_from_data(kept->data(), (gssize)kept->size(), nullptr);
  // The memory stream does not copy the bytes, so the string is tied to the stream and deleted
  // with it.
  g_object_set_data_full(G_OBJECT(stream), "t", kept, [](gpointer p) { delete (std::string*)p; });
  webkit_uri_scheme_request_finish(request, stream, (gint64)kept->size(), type);
  g_object_unref(stream);
}

// Sums the resident memory, in kB, of this process's own web processes at this moment.
static long web_kb() {
  long kb = 0;
  DIR* d = opendir("/proc");
  while (auto* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string comm = file_text(base + "/comm");
    // The kernel cuts comm to 15 characters, hence the missing last letter.
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    std::string stat = file_text(base + "/stat");
    // The name in stat is in parentheses and may itself hold blanks or a parenthesis, so fields
    // are read after the last one: "4321 (WebKitWebProces) S 1200" gives state S and parent 1200.
    auto close = stat.rfind(')');
    int ppid = 0;
    char st;
    sscanf(stat.c_str() + close + 2, "%c %d", &st, &ppid);
    // Web processes of other programs have another parent and are not counted.
    if (ppid != getpid()) continue;
    static bool told = false;
    if (!told) {
      // For a profiler to attach to.
      told = true;
      std::fprintf(stderr, "web process %s\n", e->d_name);
    }
    std::istringstream status(file_text(base + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) kb += std::stol(line.substr(6));
  }
  closedir(d);
  return kb;
}

// The peak is the highest sum seen at a sample; a spike between two samples goes unrecorded.
static gboolean sample(gpointer) {
  long kb = web_kb();
  if (kb > peak_kb) peak_kb = kb;
  return G_SOURCE_CONTINUE;
}

static void finish_all() {
  std::printf("%s\t%s\tweb_peak_mb=%.0f\n", query.c_str(), result.c_str(), peak_kb / 1024.0);
  std::fflush(stdout);
  gtk_main_quit();
}

static void on_snapshot(GObject* view, GAsyncResult* res, gpointer) {
  cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
  if (s) {
    cairo_surface_write_to_png(s, shot.c_str());
    cairo_surface_destroy(s);
  }
  // Runs even without a surface, so a failed snapshot still yields the result line and ends the
  // program.
  finish_all();
}

static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  result = text;
  g_free(text);
  // Catches the memory at the end, which the timer may not have reached yet.
  sample(nullptr);
  // The snapshot arrives later through the main loop, so quitting must wait for its callback.
  if (!shot.empty())
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, nullptr);
  else finish_all();
}

int main(int argc, char** argv) {
  if (argc < 3 || !gtk_init_check(nullptr, nullptr)) return 101;
  dir = argv[1];
  query = argv[2];
  if (argc > 3) shot = argv[3];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "probe", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The view is passed along for the snapshot; handler and registration both precede the load, so
  // the page finds them when its scripts run.
  g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_message), view);
  webkit_user_content_manager_register_script_message_handler(content, "probe");
  gtk_container_add(GTK_CONTAINER(window), view);
  // Closing the window early ends the loop without a result line.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add(50, sample, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ("probe://page/index.html?" + query).c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
