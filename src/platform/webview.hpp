#pragma once
// The desktop window: GTK 3 and one WebKitGTK web view that shows the
// embedded front end from the program's own URL scheme. Everything GTK and
// WebKit is behind this module (and its dialog sibling); callers see plain
// records of values and functions.
//
// Threads: every function here runs on the GTK main thread, except
// `on_main` and `on_main_after`, which any thread may call to get there.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/page_message.hpp"

namespace quorvane_lib::platform::webview {

// The longest text the page may post, whichever way it comes: eight times
// the longest conversation the store keeps, far past any message the page
// sends.
inline constexpr std::size_t max_page_message = 64u << 20;

// One answer of the scheme handler.
struct Resource {
  std::string bytes;
  std::string mime;
  std::optional<std::string> policy;  // sent as the Content-Security-Policy header
};

struct Options {
  std::string title;
  int width = 0;  // the page's size when the window opens
  int height = 0;
  int min_width = 0;  // the page never gets smaller than this
  int min_height = 0;

  std::string scheme;     // served by `serve` only
  std::string start_url;  // the page the view opens
  // Whether a document address belongs to the page's own origin: navigation
  // anywhere else is refused and messages from anywhere else are not taken.
  std::function<bool(std::string_view uri)> own_origin;
  // Answers one request of the scheme; the argument is the URL's path.
  std::function<std::expected<Resource, std::string>(std::string_view path)> serve;
  // One text posted by the page to the message handler `quorvane`, with the
  // address the view shows. Only the top frame has the handler: no other
  // frame, whatever its origin, can post. Answers none when the message is
  // taken, else the refusal the page's call rejects with.
  std::function<std::optional<std::string>(std::string_view text, std::string_view page_uri)> on_message;

  // Put into the page's top frame before the page's own scripts run.
  std::string user_script;
  // Whether the view composites with the GPU; empty: as
  // `hardware_compositing()` finds.
  std::optional<bool> hardware_compositing;

  // The folder of the page helper the web process loads (only it in the
  // folder); empty: none, and batches go to the page as script calls.
  std::filesystem::path page_helper;
  // Called whenever the helper of a (new) web process says it is there.
  std::function<void()> on_helper_ready;
  // What is queued for the page, taken when the helper's post of a text the
  // shell took is answered: it goes to the page with that answer, so a
  // command run there and then answers without a message of its own.
  std::function<std::vector<PageMessage>()> take_queued;

  // The window's icon as PNG bytes; empty: none.
  std::string icon_png;

  // Local storage, IndexedDB and the caches live here, so they outlive a run.
  std::filesystem::path website_data;

  // Lets a WebDriver session take the window (the test executable only).
  bool allow_automation = false;
  // Called once, when the page has finished its first load.
  std::function<void()> on_loaded;
  // Called whenever a new document has replaced the page (the first load, a
  // reload, the reload after a web-process crash), before its scripts run.
  std::function<void()> on_document;
};

struct Window;

// Whether the view composites its layers with the GPU. Without a GPU (no DRM
// render node: a virtual machine, a remote session, a CI runner) the
// compositor's GL runs in software, and compositing every frame costs more
// than it saves: on such a machine, turning it off roughly halved the time
// to the first paint and cut the memory of the process tree by a fifth.
// With a render node the GPU's compositing is kept.
bool hardware_compositing(const std::filesystem::path& dri_dir = "/dev/dri");

// Starts GTK without reading any option from the command line. The error
// says why (no display, most often). `program_id` becomes the program's
// name, which the desktop sees as the window's class (X11) or application
// id (Wayland) and matches with the menu entry of the same name, so the
// task bar shows the entry's name and icon for the window.
std::expected<void, std::string> init(const std::string& program_id);

// The per-user data folder of the desktop (XDG data home), or the error text.
std::expected<std::filesystem::path, std::string> user_data_dir();

// Builds the window and its view and starts loading the page. The window
// lives until the user closes it; closing it ends `run`.
std::expected<Window*, std::string> open(Options options);

// Hands the page one batch of messages, which the page receives as one JSON
// array; batches reach the page in the order they were handed over. Once the
// page helper has said it is there, a batch goes to it as a user message, a
// large one written straight from the messages into a sealed memory file
// that the helper reads in place; before that (or without a helper) as a
// script call.
void deliver(Window& window, std::vector<PageMessage> messages);

// Starts moving the window with the pointer, when the main button is still
// held from the press that asked for it.
void start_dragging(Window& window);
void toggle_maximize(Window& window);

// Runs the GTK main loop until the window is closed.
void run();

// Runs `task` on the main thread, soon; callable from any thread.
void on_main(std::function<void()> task);
// The same, once `delay` has passed (rounded up to whole milliseconds).
void on_main_after(std::chrono::nanoseconds delay, std::function<void()> task);

}  // namespace quorvane_lib::platform::webview
