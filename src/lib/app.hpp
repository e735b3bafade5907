#pragma once
// Start-up of the desktop application and the self-test mode.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lib/dispatcher.hpp"
#include "platform/shell.hpp"
#include "platform/http.hpp"

namespace quorvane_lib {

// What the product fixes and a test executable may change. The product
// passes the defaults.
struct AppOptions {
  // Lets a WebDriver session take the window.
  bool allow_automation = false;
  // The shared HTTP client's options (a test root, service hosts mapped to a
  // loopback peer).
  platform::http::ClientOptions http;
  // Takes one command of the page; empty: the command dispatcher.
  std::function<void(command::Context&, command::Invocation)> handle;
  // Changes the shell handle before any command sees it.
  std::function<void(platform::Shell&)> adjust_shell;
  // Called once, on the main thread, when the page has finished loading.
  std::function<void()> on_page_loaded;
  // Put into the page after the shell's own script (the test executable's
  // probes); empty in the product.
  std::string page_script;
  // Whether the view composites with the GPU; empty: as
  // `webview::hardware_compositing` finds.
  std::optional<bool> hardware_compositing;
  // Called on the main thread with every answer or channel message dropped
  // because the page it was meant for had been replaced.
  std::function<void(const nlohmann::ordered_json&)> on_dropped;
  // Called on the main thread whenever a web process's page helper says it
  // is there (from then on, answers reach the page through it).
  std::function<void()> on_page_helper;
  // Whether the window loads the page helper found beside the executable.
  bool page_helper = true;
  // The loopback port the browser sign-in listens on: GitHub's registered
  // callback, which the test executable moves so that runs side by side on
  // one machine do not take it from each other.
  std::uint16_t sign_in_port = 3000;
};

// Builds the shell, opens the window, runs the setup step and then the event
// loop. A start that fails before the window exists answers 101; once the
// runtime's threads run, the process ends here: with 101 when the setup step
// fails (once the dialog that shows its message is closed), with 0 when the
// window is closed. Nothing is cancelled or flushed on
// the way out; the process simply ends.
int run(AppOptions options = {});

// Runs the credential round trip synchronously and prints its outcome; the
// exit status (0 passed, 1 failed).
int run_self_test(bool session);

}  // namespace quorvane_lib
