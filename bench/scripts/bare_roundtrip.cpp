// The floor of a command's round trip from the page, in the least a WebKitGTK
// window can be: an empty page from a custom scheme posts a command's JSON
// text to a message handler with a reply, as the product's page does; the
// handler reads the call's id and answers at once by calling a script
// function in the page with the answer, as the product's shell does.
//
//   g++ -O2 -std=c++17 bare_roundtrip.cpp $(pkg-config --cflags --libs webkit2gtk-4.1) -o bare_roundtrip
//   bare_roundtrip      prints "ready", then for each line on its input:
//     "seq"             2,000 calls one after another, in runs of 20: prints
//                       "<p50> <p99>" of a call's share of its run, in ms
//     "flight"          10,000 calls, 100 in flight: prints the calls per
//                       second
//   until the input ends.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

WebKitWebView* view = nullptr;

const char* page = R"html(<!doctype html><html><body><script>
  const waiters = new Map();
  let next = 0;
  window.__bareDeliver = (m) => {
    const done = waiters.get(m.id);
    if (done) {
      waiters.delete(m.id);
      done(m);
    }
  };
  const handler = window.webkit.messageHandlers.bare;
  const call = (cmd, args) => new Promise((resolve) => {
    const id = ++next;
    waiters.set(id, resolve);
    handler.postMessage(JSON.stringify({ id, cmd, args, generation: "g" }));
  });
  const say = (text) => handler.postMessage("say:" + text);
  const percentile = (xs, p) => {
    const sorted = xs.slice().sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
  };
  const measures = {
    // The engine's clock counts whole milliseconds, so a call is timed as
    // its share of a run of 200 one after another (a call takes a fraction
    // of a millisecond: with runs of 20 the shares came in steps of 0.05 ms,
    // as coarse as the difference measured).
    async seq() {
      const times = [];
      for (let run = 0; run < 50; run++) {
        const t = performance.now();
        for (let i = 0; i < 200; i++) await call("workspace_current", {});
        times.push((performance.now() - t) / 200);
      }
      return percentile(times, 0.5) + " " + percentile(times, 0.99);
    },
    async flight() {
      const total = 10000;
      let sent = 0;
      const t = performance.now();
      const lane = async () => {
        while (sent < total) {
          ++sent;
          await call("workspace_current", {});
        }
      };
      await Promise.all(Array.from({ length: 100 }, lane));
      return String(total / ((performance.now() - t) / 1000));
    },
  };
  let last = Promise.resolve();
  window.measure = (kind) => {
    last = last.then(async () => say(await measures[kind]())).catch(() => say("error"));
  };
  say("ready");
</script></body></html>)html";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(page, static_cast<gssize>(std::strlen(page)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(page)), "text/html");
  g_object_unref(stream);
}

gboolean on_input(GIOChannel* input, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(input, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  const std::string kind = g_strstrip(line);
  g_free(line);
  if (kind == "seq" || kind == "flight") {
    const std::string call = "window.measure('" + kind + "')";
    webkit_web_view_evaluate_javascript(view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  return TRUE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  if (text && std::strncmp(text, "say:", 4) == 0) {
    std::printf("%s\n", text + 4);
    std::fflush(stdout);
    if (std::strcmp(text, "say:ready") == 0) {
      GIOChannel* input = g_io_channel_unix_new(0);
      g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
    }
  } else if (text) {
    // The call's id, read from its text ({"id":<n>,...}): the least a shell
    // must read of a call to answer it.
    const char* id = std::strstr(text, "\"id\":");
    const long n = id ? std::strtol(id + 5, nullptr, 10) : 0;
    const std::string answer = "window.__bareDeliver({\"kind\":\"answer\",\"id\":" + std::to_string(n) +
                               ",\"ok\":true,\"value\":null,\"generation\":\"g\"})";
    webkit_web_view_evaluate_javascript(view, answer.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  g_free(text);
  JSCValue* accepted = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, accepted);
  g_object_unref(accepted);
  return TRUE;
}

// The product's compositing mode: without a DRM render node (no GPU) it
// turns compositing off, and so does this floor.
bool render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) found = found || g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

void on_page_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) { std::exit(102); }

}  // namespace

int main(int, char**) {
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 940);
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  if (!render_node()) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_page_gone), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
