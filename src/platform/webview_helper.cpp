// The page helper's road between the window and the page
// (src/platform/page_extension/ is the helper's side): batches for the page
// as user messages, a large one as a sealed memory file, and the page's
// posts the other way.

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sealed_file.hpp"
#include "platform/webview_window.hpp"

namespace quorvane_lib::platform::webview {

namespace {

// The names the page helper (src/platform/page_extension/) answers to.
constexpr const char* helper_ready_message = "quorvane:ready";
constexpr const char* helper_batch_message = "quorvane:batch";
constexpr const char* helper_post_message = "quorvane:post";

// From this size on a batch goes to the page helper as a sealed memory file,
// which the helper reads where it lies; a user message's text is copied over
// the socket and checked again as UTF-8 on the way in.
constexpr std::size_t sealed_batch_bytes = std::size_t{1} << 20;

// The batch in a sealed memory file, written straight from the messages'
// texts: one JSON array, ended by a NUL (the helper's reader wants one).
// -1 when the file cannot be made.
int sealed_batch(std::span<const PageMessage> messages) {
  static constexpr std::string_view end("]", 2);
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * messages.size() + 1);
  pieces.push_back("[");
  for (const auto& message : messages) {
    if (pieces.size() > 1) pieces.push_back(",");
    pieces.push_back(message.text());
  }
  pieces.push_back(end);
  return sealed_file::write(pieces, "quorvane-batch");
}

// A sealed file as the helper's batch; the message takes the file over.
WebKitUserMessage* batch_in_file(int fd) {
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(helper_batch_message, nullptr, fds);
  g_object_unref(fds);
  return message;
}

// Messages held as texts, as one batch.
void send_batch(Window& window, std::span<PageMessage> messages) {
  if (messages.empty()) return;
  WebKitUserMessage* message = nullptr;
  if (batch_bytes(messages) >= sealed_batch_bytes) {
    if (const int fd = sealed_batch(messages); fd >= 0) message = batch_in_file(fd);
  }
  if (!message) message = webkit_user_message_new(helper_batch_message, held_bytes(joined(messages)));
  webkit_web_view_send_message_to_page(window.view, message, nullptr, nullptr, nullptr);
}

// A text of the page, from the helper's post: its bytes in the message, or a
// large one in a sealed memory file, read in place; with the same checks as
// the handler's messages.
std::optional<std::string> take_helper_post(Window* w, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(parameters, &size, 1);
    return take_text(w, std::string_view(static_cast<const char*>(data), data ? size : 0));
  }
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  if (fd < 0) return std::string("invalid message: not a text");
  const auto mapped = sealed_file::map(fd, max_page_message);
  close(fd);
  if (!mapped) {
    switch (mapped.error()) {
      case sealed_file::Refusal::not_sealed: return std::string("invalid message: not a text");
      case sealed_file::Refusal::too_large: return std::string(too_large_text);
      case sealed_file::Refusal::unmapped: break;
    }
    return std::string("the shell could not read the message");
  }
  return take_text(w, mapped->text());
}

// The shell's answer to a post it took: what is queued for the page by
// then, as a batch the helper hands to the page before it settles the post;
// none when nothing is queued. Messages a batch in the answer cannot carry
// (a file, a batch that would go as one) go their own way, ahead of it.
GVariant* queued_with_answer(Window* w) {
  if (!w->options.take_queued) return nullptr;
  try {
    auto messages = w->options.take_queued();
    if (messages.empty()) return nullptr;
    const bool own_way = batch_bytes(messages) >= sealed_batch_bytes ||
                         std::any_of(messages.begin(), messages.end(), [](const auto& m) { return m.in_file(); });
    if (!own_way) return held_bytes(joined(messages));
    deliver(*w, std::move(messages));
  } catch (...) {
    report_callback_failure("taking the queued messages");
  }
  return nullptr;
}

}  // namespace

// The page helper's word that it is there, and the page's posts. Nothing
// else from the web process is taken this way.
gboolean on_helper_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, helper_post_message) == 0) {
    const auto refusal = take_helper_post(w, message);
    GVariant* answer = nullptr;
    if (refusal) {
      gchar* valid = g_utf8_make_valid(refusal->c_str(), static_cast<gssize>(refusal->size()));
      answer = g_variant_new_string(valid);
      g_free(valid);
    } else {
      answer = queued_with_answer(w);
    }
    webkit_user_message_send_reply(message, webkit_user_message_new(helper_post_message, answer));
    return TRUE;
  }
  if (g_strcmp0(name, helper_ready_message) != 0) return FALSE;
  w->helper_ready = true;
  notify(w->options.on_helper_ready, "helper notification");
  return TRUE;
}

void deliver_to_helper(Window& window, std::vector<PageMessage>& messages) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].in_file()) continue;
    send_batch(window, std::span(messages).subspan(from, i - from));
    // The file holds the batch of this message alone, as the helper reads
    // it; the list the message carries owns it from here on.
    webkit_web_view_send_message_to_page(window.view, batch_in_file(messages[i].release_file()), nullptr, nullptr,
                                         nullptr);
    from = i + 1;
  }
  send_batch(window, std::span(messages).subspan(from));
}

}  // namespace quorvane_lib::platform::webview
