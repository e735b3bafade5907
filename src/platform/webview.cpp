#include "platform/webview.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_buffer.hpp"
#include "base/secret_string.hpp"
#include "base/try.hpp"
#include "platform/color_scheme.hpp"
#include "platform/webview_gtk.hpp"
#include "platform/webview_window.hpp"

// The relay's two ends (src/platform/relay/), linked in by the build, each
// ended by a NUL.
extern "C" const char quorvane_relay_page_end[];
extern "C" const char quorvane_relay_world_end[];

namespace quorvane_lib::platform::webview {

namespace {

constexpr const char* message_handler = "quorvane";

// The message handler lives in a script world of its own, which only the top
// frame ever runs: WebKit offers a main-world handler to every frame of the
// page, a sandboxed or blank iframe included, and says nothing of which frame
// posted. The top frame's main world reaches the handler through the relay
// (src/platform/relay/), under the same name (`window.webkit.messageHandlers.quorvane`), so
// the page's code does not change; frames never get the relay. Once the page
// helper offers its post, the relay sends every text through that instead
// and the handler takes none.
constexpr const char* shell_world = "quorvane-shell";

// The page's receiving end; the batch travels as an argument, never as
// script text.
constexpr const char* deliver_body = "for (const m of JSON.parse(batch)) window.__QUORVANE_IPC__.deliver(m);";

}  // namespace

void report_callback_failure(const char* where) { std::fprintf(stderr, "quorvane: unexpected failure in %s\n", where); }

void notify(const std::function<void()>& callback, const char* what) {
  if (!callback) return;
  try {
    callback();
  } catch (...) {
    report_callback_failure(what);
  }
}

namespace {

// --- the embedded front end ------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* w = static_cast<Window*>(data);
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !w->options.own_origin(uri)) {
      finish_with_error(request, "not found");
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto resource = w->options.serve(path ? path : "");
    if (!resource) {
      finish_with_error(request, resource.error());
      return;
    }
    const auto size = static_cast<gint64>(resource->bytes.size());
    GBytes* bytes = g_bytes_new(resource->bytes.data(), resource->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, resource->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", resource->mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (resource->policy) soup_message_headers_append(headers, "Content-Security-Policy", resource->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  } catch (const std::exception& e) {
    finish_with_error(request, e.what());
  }
}

// --- messages from the page ------------------------------------------------

// The posted text as UTF-8 with its length (a NUL inside it stays in), wiped
// before it is freed: it may carry an API key.
class PostedText {
 public:
  explicit PostedText(JSCValue* value) : bytes_(jsc_value_to_string_as_bytes(value)) {}
  ~PostedText() {
    if (!bytes_) return;
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes_, &size);
    // The conversion's own buffer, held by nothing else.
    if (data && size) base::wipe(std::span<char>(static_cast<char*>(const_cast<void*>(data)), size));
    g_bytes_unref(bytes_);
  }
  PostedText(const PostedText&) = delete;
  PostedText& operator=(const PostedText&) = delete;

  std::string_view view() const {
    if (!bytes_) return {};
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes_, &size);
    return data ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
  }

 private:
  GBytes* bytes_;
};

}  // namespace

std::optional<std::string> take_text(Window* w, std::string_view text) {
  if (text.size() > max_page_message) return std::string(too_large_text);
  try {
    const char* uri = webkit_web_view_get_uri(w->view);
    return w->options.on_message(text, uri ? uri : "");
  } catch (const std::exception& e) {
    return std::string("the shell failed to take the message: ") + e.what();
  }
}

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  std::optional<std::string> refusal;
  if (!jsc_value_is_string(value)) {
    refusal = "invalid message: not a text";
  } else {
    const PostedText text(value);
    refusal = take_text(w, text.view());
  }
  JSCContext* js = jsc_value_get_context(value);
  JSCValue* answer = refusal ? jsc_value_new_string(js, refusal->c_str()) : jsc_value_new_null(js);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// --- what the view may do --------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<Window*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The view only ever shows the embedded front end: links, dropped
      // files and scripts that try to go anywhere else go nowhere.
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      bool own = false;
      try {
        own = uri && w->options.own_origin(uri);
      } catch (...) {
        report_callback_failure("navigation check");
      }
      if (own) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Something the view cannot show would otherwise become a download.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// WebKitGTK offers no undo or redo items; its keyboard shortcuts still work.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR: return true;
    default: return false;
  }
}

// Keeps the editing items only; separators survive only between kept items.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool last_kept_is_item = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  guint kept = 0;
  for (GList* node = items; node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (last_kept_is_item && !pending_separator) {
        pending_separator = item;
      } else {
        webkit_context_menu_remove(menu, item);
      }
      continue;
    }
    if (editing_action(webkit_context_menu_item_get_stock_action(item))) {
      pending_separator = nullptr;
      last_kept_is_item = true;
      ++kept;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  if (pending_separator) webkit_context_menu_remove(menu, pending_separator);
  g_list_free(items);
  return kept == 0 ? TRUE : FALSE;  // TRUE: no menu at all
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) notify(w->options.on_document, "document notification");
  if (event != WEBKIT_LOAD_FINISHED || w->loaded) return;
  w->loaded = true;
  notify(w->options.on_loaded, "load notification");
}

// A crashed page would leave an empty window; a fresh load brings the front
// end back (it re-reads its state from the native side).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // The next process's helper says so again when its page exists.
  static_cast<Window*>(data)->helper_ready = false;
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->window) gtk_widget_destroy(w->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->window = nullptr;
  gtk_main_quit();
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) {
    w->press = {event->button, event->x_root, event->y_root, event->time, true};
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<Window*>(data)->press.held = false;
  return FALSE;
}

// --- automation (the test executable only) ---------------------------------

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Window*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* w = static_cast<Window*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, w->options.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), w);
}

// --- the window icon -------------------------------------------------------

// The icon the options carry, decoded; null when there is none or it is not
// an image GdkPixbuf reads.
GdkPixbuf* decode_icon(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error) {
    g_warning("the window icon cannot be read: %s", error->message);
    g_error_free(error);
  }
  g_object_unref(loader);
  return pixbuf;
}

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
    report_callback_failure("main-thread task");
  }
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool hardware_compositing(const std::filesystem::path& dri_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

namespace {

// The page's engine sizes its heap by the machine's memory: on one of 16 GiB
// or more it lets a busy page (a flood in the terminal) gather several
// hundred megabytes of garbage before it collects, the output shown no
// faster (bench/native/terminal_window_bench.cpp samples the web process).
// The web processes, which take this process's environment, size it as on a
// machine of at most 8 GiB; an engine option the user set stays.
constexpr unsigned long long page_heap_machine_bytes = 8ull << 30;

void bound_page_heap() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;
  const auto memory = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
  if (memory <= page_heap_machine_bytes) return;
  g_setenv("JSC_forceRAMSize", std::to_string(page_heap_machine_bytes).c_str(), FALSE);
}

}  // namespace

std::expected<void, std::string> init(const std::string& program_id) {
  g_set_prgname(program_id.c_str());
  // Before any web process is started.
  bound_page_heap();
  // No argument vector: nothing on the command line is read as a GTK option.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("Gtk(InitFailed(\"cannot open display\"))"));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> user_data_dir() {
  const char* dir = g_get_user_data_dir();
  if (!dir || !*dir) return std::unexpected(std::string("unknown path"));
  return std::filesystem::path(dir);
}

GtkWindow* gtk_window_of(Window* window) { return window && window->window ? GTK_WINDOW(window->window) : nullptr; }

namespace {

// The stores hold what the page keeps (the cloud workspace's repository
// content among it): closed to everyone but the user. WebKit creates what it
// keeps inside them with the process's default modes, so it is these
// folders that keep others out; a store left open by an older start is
// closed again.
std::expected<void, std::string> make_private_stores(const std::string& store_dir, const std::string& data_dir,
                                                     const std::string& cache_dir) {
  for (const auto& dir : {data_dir, cache_dir}) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      return std::unexpected("cannot create the folder " + dir + ": " + g_strerror(errno));
    }
  }
  for (const auto& dir : {store_dir, data_dir, cache_dir}) {
    if (g_chmod(dir.c_str(), 0700) != 0) {
      return std::unexpected("cannot make the folder " + dir + " private: " + g_strerror(errno));
    }
  }
  return {};
}

// The web context: its stores, the program's scheme, the page helper and
// automation.
void make_context(Window* w, const std::string& data_dir, const std::string& cache_dir) {
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  w->context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(w->context);
  const auto& scheme = w->options.scheme;
  webkit_web_context_register_uri_scheme(w->context, scheme.c_str(), serve_request, w, nullptr);
  // A secure context (crypto.subtle, the clipboard, IndexedDB), and module
  // scripts may load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(w->context, "download-started", G_CALLBACK(on_download_started), w);
  if (!w->options.page_helper.empty()) {
    webkit_web_context_set_web_extensions_directory(w->context, w->options.page_helper.c_str());
  }
  if (w->options.allow_automation) {
    webkit_web_context_set_automation_allowed(w->context, TRUE);
    g_signal_connect(w->context, "automation-started", G_CALLBACK(on_automation_started), w);
  }
}

// The message handler and the scripts, all of the top frame only, in this
// order: the relay's world end, its page end, then the caller's script
// (which may post at once).
WebKitUserContentManager* make_content(Window* w) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string origin_pattern = w->options.scheme + "://*/*";
  const gchar* allow[] = {origin_pattern.c_str(), nullptr};
  const auto add_script = [&](const char* source, const char* world) {
    constexpr auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    constexpr auto when = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script = world ? webkit_user_script_new_for_world(source, frames, when, world, allow, nullptr)
                                     : webkit_user_script_new(source, frames, when, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  g_signal_connect(content, "script-message-with-reply-received::quorvane", G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, shell_world);
  add_script(quorvane_relay_world_end, shell_world);
  add_script(quorvane_relay_page_end, nullptr);
  add_script(w->options.user_script.c_str(), nullptr);
  return content;
}

WebKitSettings* make_settings(const Options& options) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!options.hardware_compositing.value_or(hardware_compositing())) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  return settings;
}

void make_view(Window* w) {
  WebKitUserContentManager* content = make_content(w);
  WebKitSettings* settings = make_settings(w->options);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w->context, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         w->options.allow_automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(w->view, "permission-request", G_CALLBACK(on_permission_request), w);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(on_context_menu), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(w->view, "user-message-received", G_CALLBACK(on_helper_message), w);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), w);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), w);
}

// The top-level window around the view.
void make_window(Window* w) {
  if (GdkPixbuf* icon = decode_icon(w->options.icon_png)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // No system title bar text: a header bar with the window buttons only. The
  // page draws its own title strip, which is also the drag handle.
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
  gtk_window_set_titlebar(GTK_WINDOW(w->window), header);
  gtk_widget_show_all(header);
  // After the title bar: a title set before it is dropped, and the desktop
  // (task bar, window switcher) would show the program's file name.
  gtk_window_set_title(GTK_WINDOW(w->window), w->options.title.c_str());

  // Both sizes are the page's; GTK adds the header bar on top of them.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), w->options.min_width, w->options.min_height);
  gtk_window_set_default_size(GTK_WINDOW(w->window), w->options.width, w->options.height);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroy), w);
}

}  // namespace

std::expected<Window*, std::string> open(Options options) {
  const auto data_dir = (options.website_data / "data").string();
  const auto cache_dir = (options.website_data / "cache").string();
  QV_TRY_VOID(make_private_stores(options.website_data.string(), data_dir, cache_dir));
  // The window lives for the whole process.
  auto* w = new Window{};
  w->options = std::move(options);
  make_context(w, data_dir, cache_dir);
  make_view(w);
  make_window(w);
  color_scheme::follow(w->appearance);

  webkit_web_view_load_uri(w->view, w->options.start_url.c_str());
  gtk_widget_show_all(w->window);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return w;
}

namespace {

// A batch's text while the view holds it.
void release_text(gpointer data) { delete static_cast<std::string*>(data); }

GVariant* held_as(std::string text, const GVariantType* type) {
  auto* held = new std::string(std::move(text));
  // The string's own terminating NUL ends the serialised form.
  return g_variant_new_from_data(type, held->c_str(), held->size() + 1, TRUE, release_text, held);
}

}  // namespace

GVariant* held_text(std::string text) { return held_as(std::move(text), G_VARIANT_TYPE_STRING); }

GVariant* held_bytes(std::string text) { return held_as(std::move(text), G_VARIANT_TYPE_BYTESTRING); }

std::size_t batch_bytes(std::span<const PageMessage> messages) {
  std::size_t size = 2;
  for (const auto& message : messages) size += message.size() + 1;
  return size;
}

std::string joined(std::span<PageMessage> messages) {
  const std::size_t size = batch_bytes(messages);
  std::string batch;
  base::reserve_large(batch, size + 1);
  batch += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) batch += ',';
    // A message in a file is read back: the script call takes texts only.
    batch += messages[i].take_text();
  }
  batch += ']';
  return batch;
}

void deliver(Window& window, std::vector<PageMessage> messages) {
  if (!window.view || messages.empty()) return;
  if (window.helper_ready) return deliver_to_helper(window, messages);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "batch", held_text(joined(messages)));
  webkit_web_view_call_async_javascript_function(window.view, deliver_body, -1, g_variant_builder_end(&builder),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

void start_dragging(Window& window) {
  if (!window.window || !window.press.held) return;
  GdkWindow* surface = gtk_widget_get_window(window.window);
  if (!surface) return;
  // Only while the button is really down: a drag started after the release
  // would make the window follow the pointer with no button held.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  GdkModifierType state{};
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &state);
  const guint mask = window.press.button == 1 ? GDK_BUTTON1_MASK : 0;
  if (!mask || !(state & mask)) return;
  window.press.held = false;
  gtk_window_begin_move_drag(GTK_WINDOW(window.window), static_cast<gint>(window.press.button),
                             static_cast<gint>(std::lround(window.press.x_root)),
                             static_cast<gint>(std::lround(window.press.y_root)), window.press.time);
}

void toggle_maximize(Window& window) {
  if (!window.window) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window.window))) {
    gtk_window_unmaximize(GTK_WINDOW(window.window));
  } else {
    gtk_window_maximize(GTK_WINDOW(window.window));
  }
}

void run() { gtk_main(); }

void on_main(std::function<void()> task) {
  // Always through an idle source: g_main_context_invoke would run the task
  // on the calling thread whenever the main loop is between iterations.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), free_task);
}

void on_main_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(ms, 0)), run_task,
                     new std::function<void()>(std::move(task)), free_task);
}

}  // namespace quorvane_lib::platform::webview
