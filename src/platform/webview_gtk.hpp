#pragma once
// The GTK side of a `webview::Window`, for the other platform modules (the
// dialogs need the window as their parent). Nothing outside src/platform/
// includes this.

#include <gtk/gtk.h>

#include "platform/webview.hpp"

namespace quorvane_lib::platform::webview {

// The top-level window, or null before it exists.
GtkWindow* gtk_window_of(Window* window);

}  // namespace quorvane_lib::platform::webview
