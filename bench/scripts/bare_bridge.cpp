// The floors of the bridge benchmark, in the least a WebKitGTK window can be:
// an empty page from a custom scheme whose message handler answers at once.
// The page times, with the conversations of bridge_data.js,
//   post_8mb:  JSON.stringify of an 8 MB session_save message plus its post
//              until the handler's reply;
//   parse_40mb: JSON.parse of the text of 200 conversations of 200 KB.
// and the program prints them as one JSON line, then exits.
//
//   g++ -O2 -std=c++17 bare_bridge.cpp $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_bridge
//   bare_bridge bridge_data.js runs

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string page;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  if (text && std::strncmp(text, "result:", 7) == 0) {
    std::printf("%s\n", text + 7);
    std::fflush(stdout);
    gtk_main_quit();
  }
  g_free(text);
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !gtk_init_check(nullptr, nullptr)) return 101;
  std::ifstream in(argv[1]);
  std::stringstream data;
  data << in.rdbuf();
  const std::string runs = argv[2];
  page = "<!doctype html><html><body><script>" + data.str() + R"js(
    const post = (text) => window.webkit.messageHandlers.bare.postMessage(text);
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    (async () => {
      const runs = )js" + runs + R"js(;
      const session = benchConversation("big", 7990000);
      const posts = [];
      for (let i = 0; i < runs; i++) {
        const t = performance.now();
        const text = JSON.stringify({ id: i + 1, cmd: "session_save", args: { session }, generation: "g" });
        await post(text);
        posts.push(performance.now() - t);
      }
      const list = [];
      for (let i = 0; i < 200; i++) list.push(benchConversation("s" + i, 200000));
      const text = JSON.stringify(list);
      const parses = [];
      for (let i = 0; i < runs; i++) {
        const t = performance.now();
        JSON.parse(text);
        parses.push(performance.now() - t);
      }
      post("result:" + JSON.stringify({ post_8mb: median(posts), parse_40mb: median(parses), list_bytes: text.length }));
    })();
  </script></body></html>)js";
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
