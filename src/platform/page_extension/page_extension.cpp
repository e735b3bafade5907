// The window's helper inside the web process. WebKitGTK loads it from the
// folder the view names (`web-extensions` beside the executable) into the
// process that runs the page.
//
// It gives the shell a faster road to the page than a script call: batches
// of answers arrive as user messages, a large one as a sealed memory file
// that is read where it lies, and are handed to the page's receiving end in
// the order they were sent. On every page it makes, it first tells the view
// that it is there; until then the view keeps to its script calls.
//
// The other way, it offers the top frame's document a post for its texts,
// which the shell's relay takes before the page's own scripts run and makes
// the page's one road to the view: a small text goes inside the message, a
// large one (a long conversation saved) as a sealed memory file rather than
// through the script message handler, which copies it several times over.
// Nothing crosses between script worlds on the way.
//
// Only the view's own messages reach this code, and it only ever calls the
// top frame's receiving end, in the page's own world; no other frame gets
// the post.

#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/sealed_file.hpp"

namespace {

namespace sealed_file = quorvane_lib::platform::sealed_file;

// The names both ends use; the view's side is src/platform/webview.cpp.
constexpr const char* ready_message = "quorvane:ready";
constexpr const char* batch_message = "quorvane:batch";
constexpr const char* post_message = "quorvane:post";

// Where the top frame's document finds the post before its
// own scripts run; the shell's relay takes it from there and removes it.
constexpr const char* post_global = "__QUORVANE_HELPER__";
// The post as the relay calls it: a text in, a promise of the shell's
// refusal (null when the message was taken) out.
constexpr const char* post_source = "(send) => (text) => new Promise((resolve) => send(text, resolve))";

// The page's receiving end, the same as the view's script call, given the
// batch (one JSON array, ASCII throughout) already read. It runs as the
// listener of an event of its own: the page's promise reactions (a
// command's caller, once its answer is in) then run as soon as the batch is
// handed on, as after any event, where a plain call from here would leave
// them for whatever task of the page comes next (under a terminal flood,
// the emulator's whole slice of parsing). A page not ready to receive drops
// the batch, as a script call would.
constexpr const char* deliver_source = R"js((() => {
  const target = new EventTarget();
  target.addEventListener("deliver", (event) => {
    try {
      for (const m of event.detail) window.__QUORVANE_IPC__.deliver(m);
    } catch {}
  });
  return (batch) => target.dispatchEvent(new CustomEvent("deliver", { detail: batch }));
})())js";
constexpr const char* deliver_key = "quorvane-deliver";
// Where a page keeps its top frame's current context.
constexpr const char* context_key = "quorvane-context";

// The sealed file a large batch comes in, mapped for reading; none when the
// message carries no sealed file.
std::optional<sealed_file::Mapping> mapped_batch(WebKitUserMessage* message) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (fd < 0) return std::nullopt;
  auto mapped = sealed_file::map(fd);
  close(fd);
  if (!mapped) return std::nullopt;
  return std::move(*mapped);
}

// A JSON text read by the engine's JSON reader, which reads up to the NUL
// that ends it; none when it is not JSON.
JSCValue* read_json(JSCContext* context, const char* text) {
  JSCValue* value = jsc_value_new_from_json(context, text);
  if (jsc_context_get_exception(context) || !value) {
    if (value) g_object_unref(value);
    jsc_context_clear_exception(context);
    return nullptr;
  }
  return value;
}

// The batch as the page gets it: the messages, read by the engine's JSON
// reader straight from the parameter (a small batch) or from the mapped file
// (a large one), one JSON array either way. That reader makes one copy of an
// ASCII text, where a string handed to the page's JSON.parse takes two, and
// the text of a large batch is tens of megabytes. None when the message
// carries neither, or its text is not a JSON array.
JSCValue* batch_value(JSCContext* context, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // A small batch is a byte string ended by its NUL: the text is ASCII, so
  // the check as UTF-8 that a string parameter gets on its way in would be
  // a pass over every byte for nothing. One without its NUL reads as empty.
  const bool small = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING);
  const auto mapping = small || parameters ? std::nullopt : mapped_batch(message);
  const char* text = small ? g_variant_get_bytestring(parameters) : nullptr;
  // The reader reads up to the NUL that ends the file (the messages' texts
  // hold none: control characters in them are escaped).
  if (mapping && mapping->text().back() == '\0') text = mapping->text().data();
  JSCValue* batch = text ? read_json(context, text) : nullptr;
  if (batch && !jsc_value_is_array(batch)) g_clear_object(&batch);
  return batch;
}

// The receiving function of the top frame's current document, made once per
// document. It is kept on the page, not on the document's context: a value
// holds its context, and the pair would keep each other, and the old
// document's whole heap, alive after a reload.
JSCValue* deliver_function(WebKitWebPage* page, JSCContext* context) {
  if (auto* known = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), deliver_key))) return known;
  JSCValue* made = jsc_context_evaluate(context, deliver_source, -1);
  if (!made || !jsc_value_is_function(made)) {
    if (made) g_object_unref(made);
    jsc_context_clear_exception(context);
    return nullptr;
  }
  g_object_set_data_full(G_OBJECT(page), deliver_key, made, g_object_unref);
  return made;
}

void deliver(WebKitWebPage* page, WebKitUserMessage* message) {
  auto* context = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), context_key));
  if (!context) return;
  JSCValue* function = deliver_function(page, context);
  if (!function) return;
  JSCValue* batch = batch_value(context, message);
  if (!batch) {
    g_warning("quorvane: a batch for the page came without its messages");
    jsc_context_clear_exception(context);
    return;
  }
  JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, batch, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(batch);
  // A page that is not ready to receive drops the batch, as a script call
  // would.
  jsc_context_clear_exception(context);
}

// --- large messages from the page ------------------------------------------

void settle(JSCValue* resolve, JSCValue* outcome) {
  JSCValue* result = jsc_value_function_call(resolve, JSC_TYPE_VALUE, outcome, G_TYPE_NONE);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(jsc_value_get_context(resolve));
}

void settle_with(JSCValue* resolve, const char* refusal) {
  JSCValue* outcome = jsc_value_new_string(jsc_value_get_context(resolve), refusal);
  settle(resolve, outcome);
  g_object_unref(outcome);
}

// The view's answer: its refusal text, or none when it took the message.
void on_post_reply(GObject* source, GAsyncResult* result, gpointer data) {
  JSCValue* resolve = static_cast<JSCValue*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    settle_with(resolve, "the shell's message handler is not available");
    g_clear_error(&error);
  } else {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
      settle_with(resolve, g_variant_get_string(parameters, nullptr));
    } else {
      // Taken, with what the view had queued for the page by then (the
      // answer, when the command ran at once), handed on first.
      if (parameters) deliver(WEBKIT_WEB_PAGE(source), reply);
      JSCValue* taken = jsc_value_new_null(jsc_value_get_context(resolve));
      settle(resolve, taken);
      g_object_unref(taken);
    }
    g_object_unref(reply);
  }
  g_object_unref(resolve);
}

// A text below this size goes in the message itself; from it on, as a sealed
// memory file, which the view maps instead of receiving copies over the
// socket.
constexpr gsize sealed_post_bytes = gsize{1} << 20;

// The conversion's own buffer, held by nothing else, wiped once the message
// that carried it is gone.
void wipe_text(gpointer data) {
  auto* bytes = static_cast<GBytes*>(data);
  gsize size = 0;
  auto* own = static_cast<char*>(const_cast<void*>(g_bytes_get_data(bytes, &size)));
  if (own && size) explicit_bzero(own, size);
  g_bytes_unref(bytes);
}

// The message that carries `bytes` (taken over) to the view: the bytes
// themselves (a NUL inside stays in), or a sealed file; none when the file
// cannot be made.
WebKitUserMessage* post_of(GBytes* bytes) {
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  if (size < sealed_post_bytes) {
    GBytes* held = g_bytes_new_with_free_func(data, size, wipe_text, bytes);
    GVariant* text = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, held, TRUE);
    g_bytes_unref(held);
    return webkit_user_message_new(post_message, text);
  }
  const std::string_view piece(static_cast<const char*>(data), size);
  const int fd = sealed_file::write(std::span(&piece, 1), "quorvane-post");
  wipe_text(bytes);
  if (fd < 0) return nullptr;
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(post_message, nullptr, fds);
  g_object_unref(fds);
  return message;
}

// Sends one text of the page to the view; `resolve` settles the page's
// promise when the view answers.
void send_post(JSCValue* text, JSCValue* resolve, gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(data);
  if (!jsc_value_is_function(resolve)) return;
  if (!jsc_value_is_string(text)) return settle_with(resolve, "invalid message: not a text");
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  WebKitUserMessage* message = bytes ? post_of(bytes) : nullptr;
  if (!message) return settle_with(resolve, "the shell could not take a message this large");
  webkit_web_page_send_message_to_view(page, message, nullptr, on_post_reply, g_object_ref(resolve));
}

// Puts the post where the relay finds it, in the new document of the top
// frame, before any of its scripts run.
void offer_post(WebKitWebPage* page, JSCContext* context) {
  JSCValue* send = jsc_value_new_function(context, nullptr, G_CALLBACK(send_post), page, nullptr, G_TYPE_NONE, 2,
                                          JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* make = jsc_context_evaluate(context, post_source, -1);
  JSCValue* post = make ? jsc_value_function_call(make, JSC_TYPE_VALUE, send, G_TYPE_NONE) : nullptr;
  if (post && jsc_value_is_function(post)) {
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, post_global, JSC_VALUE_PROPERTY_CONFIGURABLE, post);
    g_object_unref(global);
  }
  jsc_context_clear_exception(context);
  if (post) g_object_unref(post);
  if (make) g_object_unref(make);
  g_object_unref(send);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), batch_message) != 0) return FALSE;
  deliver(page, message);
  return TRUE;
}

// A new document in one of the page's frames: the top frame's becomes the
// one batches go to.
void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context(frame);
  offer_post(page, context);
  // The old document's function and context go together.
  g_object_set_data(G_OBJECT(page), deliver_key, nullptr);
  g_object_set_data_full(G_OBJECT(page), context_key, context, g_object_unref);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(ready_message, nullptr), nullptr, nullptr,
                                       nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
