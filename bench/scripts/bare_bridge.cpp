// The floors of the bridge benchmark, in the least a WebKitGTK window can be:
// an empty page from a custom scheme whose message handler answers at once.
// The page times, with the conversations of bridge_data.js,
//   post_8mb:  JSON.stringify of an 8 MB session_save message plus its post
//              until the handler's reply;
//   parse_40mb: JSON.parse of the text of 200 conversations of 200 KB.
//
//   g++ -O2 -std=c++17 bare_bridge.cpp $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_bridge
//   bare_bridge bridge_data.js runs     medians of `runs` of each, printed as
//                                       one JSON line, then exits
//   bare_bridge bridge_data.js paired [helper-dir]
//                                       prints "ready", then for each line
//                                       "post", "parse" or "entry" on its
//                                       input times one and prints its
//                                       milliseconds, until the input ends
// where "entry", with the helper (bare_entry_helper.cpp, built into
// helper-dir), is the engine's own reading of the same 200 conversations
// from rows already in the web process, as our page helper reads a
// listing's rows: no bridge, just the way into the engine.
// The paired way lets the product's window be timed in the same seconds as
// its floor, one after the other (bench/native/window_bench.cpp), on a
// machine whose speed drifts within a minute.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string page;
WebKitWebView* view = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
  g_object_unref(stream);
}

// One line of the input, in the paired way: the page times what it names.
gboolean on_input(GIOChannel* input, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  const std::string kind = g_strstrip(line);
  g_free(line);
  if (kind == "post" || kind == "parse" || kind == "entry") {
    const std::string call = "window.measure('" + kind + "')";
    webkit_web_view_evaluate_javascript(view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return TRUE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  if (text && std::strncmp(text, "result:", 7) == 0) {
    std::printf("%s\n", text + 7);
    std::fflush(stdout);
    gtk_main_quit();
  } else if (text && std::strncmp(text, "say:", 4) == 0) {
    std::printf("%s\n", text + 4);
    std::fflush(stdout);
    // The page is ready: from now on it takes what the input asks.
    if (std::strcmp(text, "say:ready") == 0) {
      GIOChannel* input = g_io_channel_unix_new(0);
      g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
    }
  }
  g_free(text);
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Without its page there is nothing to time: the paired way's reader then
// sees its input end.
void on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) { std::exit(102); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !gtk_init_check(nullptr, nullptr)) return 101;
  std::ifstream in(argv[1]);
  std::stringstream data;
  data << in.rdbuf();
  const bool paired = std::strcmp(argv[2], "paired") == 0;
  const std::string runs = paired ? "0" : argv[2];
  page = "<!doctype html><html><body><script>" + data.str() + R"js(
    const post = (text) => window.webkit.messageHandlers.bare.postMessage(text);
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    // One of the measures, in milliseconds. Each way takes the posts first,
    // which run without the listing: it is made when it is first parsed or
    // read.
    let session = null, list = null, text = null, taken = false, id = 0, last = Promise.resolve();
    const measure = async (kind) => {
      if (kind === "post") {
        session = session || benchConversation("big", 7990000);
        const t = performance.now();
        const message = JSON.stringify({ id: ++id, cmd: "session_save", args: { session }, generation: "g" });
        await post(message);
        return performance.now() - t;
      }
      if (!text) {
        list = [];
        for (let i = 0; i < 200; i++) list.push(benchConversation("s" + i, 200000));
        text = JSON.stringify(list);
      }
      if (kind === "entry") {
        if (!taken) taken = window.__bareRows.take(list.map((record) => JSON.stringify(record))) === 200;
        const t = performance.now();
        const rows = window.__bareRows.read();
        const ms = performance.now() - t;
        if (rows.length !== 200) throw new Error("the helper read " + rows.length + " rows");
        return ms;
      }
      const t = performance.now();
      JSON.parse(text);
      return performance.now() - t;
    };
    // The paired way: one at a time, as the input asks.
    window.measure = (kind) => {
      last = last.then(async () => post("say:" + (await measure(kind)))).catch(() => post("say:error"));
    };
    if ()js" +
         std::string(paired ? "true" : "false") + R"js() post("say:ready");
    else (async () => {
      const runs = )js" +
         runs + R"js(;
      const posts = [];
      for (let i = 0; i < runs; i++) posts.push(await measure("post"));
      const parses = [];
      for (let i = 0; i < runs; i++) parses.push(await measure("parse"));
      post("result:" + JSON.stringify({ post_8mb: median(posts), parse_40mb: median(parses), list_bytes: text.length }));
    })();
  </script></body></html>)js";
  WebKitWebContext* context = webkit_web_context_get_default();
  if (paired && argc > 3) webkit_web_context_set_web_extensions_directory(context, argv[3]);
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_gone), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
