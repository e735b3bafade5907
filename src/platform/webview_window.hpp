#pragma once
// The window's record and what its two roads to the page share: the window
// and the script road live in webview.cpp, the page helper's road in
// webview_helper.cpp. Nothing outside those two includes this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/color_scheme.hpp"
#include "platform/webview.hpp"

namespace quorvane_lib::platform::webview {

struct Window {
  Options options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool loaded = false;
  // The page helper of the current web process has said it is there.
  bool helper_ready = false;

  // The last press of a mouse button on the view: a drag the page asks for
  // starts from it.
  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
    bool held = false;
  } press;

  // The system's colour-scheme preference, followed through the desktop
  // settings portal.
  color_scheme::Follower appearance;
};

inline constexpr const char* too_large_text = "invalid message: larger than 64 MiB";
static_assert(max_page_message == 64u << 20, "the refusal names the limit");

// Calls the caller's notification, if it set one; a failure in it is
// reported, never thrown into GTK.
void notify(const std::function<void()>& callback, const char* what);
// The report of a caller's function that failed in `where`.
void report_callback_failure(const char* where);

// One text of the page, handed to the shell with the address the view shows:
// none when taken, else the refusal the page's call settles with.
std::optional<std::string> take_text(Window* w, std::string_view text);

// The length of the messages as one JSON array, brackets and commas counted.
std::size_t batch_bytes(std::span<const PageMessage> messages);
// The messages joined into one JSON array, those in files read back; their
// texts are moved out.
std::string joined(std::span<PageMessage> messages);
// A text as a string value the view holds without a copy until it is done.
GVariant* held_text(std::string text);
// The same as bytes (the NUL included), which the receiving process does not
// check again as UTF-8: the page helper's batches, ASCII throughout.
GVariant* held_bytes(std::string text);

// The page helper's road: its word that it is there and the page's posts
// (the view's "user-message-received"), and the messages handed to it, in
// order: a message in a file goes as a batch of its own, those between such
// messages as one batch each.
gboolean on_helper_message(WebKitWebView* view, WebKitUserMessage* message, gpointer window);
void deliver_to_helper(Window& window, std::vector<PageMessage>& messages);

}  // namespace quorvane_lib::platform::webview
