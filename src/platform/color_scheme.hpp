#pragma once
// The desktop's colour-scheme preference, followed live through the settings
// portal on the session bus. GTK 3 does not read it, and WebKitGTK answers
// the page's prefers-color-scheme from GTK's dark-theme setting, so this
// keeps that setting in step. Nothing outside src/platform/ includes this.

#include <gio/gio.h>

namespace quorvane_lib::platform::color_scheme {

struct Follower {
  GDBusConnection* bus = nullptr;
  gboolean initial_prefer_dark = FALSE;  // GTK's own setting, for "no preference"
};

// Starts following, when a session bus is already there (never launches
// one). Runs on the GTK main thread; `follower` lives as long as the window.
void follow(Follower& follower);

}  // namespace quorvane_lib::platform::color_scheme
