#pragma once
// Start-up of the desktop application and the self-test mode.

namespace quorvane_lib {

// Builds the shell, opens the window and runs the event loop; the exit status.
int run();

// Runs the credential round trip synchronously and prints its outcome; the
// exit status (0 passed, 1 failed).
int run_self_test(bool session);

}  // namespace quorvane_lib
