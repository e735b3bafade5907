#pragma once
// Whether a session bus is already there to be reached. GLib asked for the
// session bus where there is none launches a private bus daemon of its own
// when a display is set, and that daemon outlives the program: the
// colour-scheme follower and the keyring look first and leave the bus alone
// when this says no.

namespace quorvane_lib::platform {

// True when the environment names a session bus address, or when the user's
// runtime folder holds the bus socket.
bool session_bus_available();

}  // namespace quorvane_lib::platform
