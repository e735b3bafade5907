/*
 * Decides from two environment variables and one file test, without connecting to anything.
 */
#include "platform/session_bus.hpp"

#include <glib.h>

namespace quorvane_lib::platform {

bool session_bus_available() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as unset and falls through to the socket.
  if (address && *address) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  // With a runtime folder of /run/user/1000 this tests /run/user/1000/bus.
  gchar* socket = g_build_filename(runtime, "bus", nullptr);
  const bool present = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return present;
}

}  // namespace quorvane_lib::platform
