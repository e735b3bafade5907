/*
 * Runs a small D-Bus service on its own thread, so that a program can read a desktop colour scheme
 * and hear it change. The constructor starts serve, which connects, exports the object, claims the
 * name and runs a GLib loop; settle reports the outcome and wakes the waiting constructor. The
 * scheme is atomic because on_call reads it on the loop's thread while set_color_scheme writes it
 * from the caller's; settled and owned are guarded by the mutex.
 */
#include "fake_portal.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvane_test {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";

// GDBus checks incoming calls against this description, so on_call can unpack two strings without
// testing the signature itself.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)xml";

}  // namespace

struct FakeSettingsPortal::State {
  std::atomic<std::uint32_t> scheme{0};
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  bool settled = false;
  bool owned = false;
};

namespace {

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<FakeSettingsPortal::State*>(data);
  const char* ns = nullptr;
  const char* key = nullptr;
  // The & in the format borrows the strings from parameters, so they must not be freed.
  g_variant_get(parameters, "(&s&s)", &ns, &key);
  if (g_strcmp0(method, "ReadOne") != 0 || g_strcmp0(ns, "org.freedesktop.appearance") != 0 ||
      g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_uint32(state->scheme.load())));
}

// Also called when the connection fails, so the constructor does not sit out its whole timeout.
void settle(FakeSettingsPortal::State* state, bool owned) {
  std::lock_guard lock(state->mutex);
  state->settled = true;
  state->owned = owned;
  state->changed.notify_all();
}

void on_acquired(GDBusConnection*, const char*, gpointer data) {
  settle(static_cast<FakeSettingsPortal::State*>(data), true);
}

// Runs when the name is already taken, and also if it is lost later, after which available() turns
// false.
void on_lost(GDBusConnection*, const char*, gpointer data) {
  settle(static_cast<FakeSettingsPortal::State*>(data), false);
}

void serve(FakeSettingsPortal::State* state) {
  // GDBus delivers calls and name callbacks to the context that is the thread's default at the
  // time of connecting and registering. Without this push they would go to the global context,
  // which this loop does not run.
  g_main_context_push_thread_default(state->context);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address) {
    // A private connection, unlike the shared one from g_bus_get_sync, can be closed at the end
    // without affecting other users in the process.
    state->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  if (!state->bus) {
    settle(state, false);
    g_main_context_pop_thread_default(state->context);
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is exported before the name is claimed, so a client that sees the name finds it
  // answering.
  g_dbus_connection_register_object(state->bus, portal_path, node->interfaces[0], &vtable, state, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  // Without queueing, a name that already has an owner leads to on_lost at once instead of an
  // open-ended wait.
  const guint owner = g_bus_own_name_on_connection(state->bus, portal_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                   on_acquired, on_lost, state, nullptr);
  g_main_loop_run(state->loop);
  g_bus_unown_name(owner);
  g_dbus_connection_close_sync(state->bus, nullptr, nullptr);
  g_object_unref(state->bus);
  g_main_context_pop_thread_default(state->context);
}

}  // namespace

FakeSettingsPortal::FakeSettingsPortal(std::uint32_t color_scheme) : state_(std::make_unique<State>()) {
  state_->scheme = color_scheme;
  // With no session bus the thread, loop and context are never made; owned stays false and the
  // destructor's checks skip all three.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread(serve, state_.get());
  std::unique_lock lock(state_->mutex);
  // The predicate covers a settle that ran before this wait began.
  state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->settled; });
}

FakeSettingsPortal::~FakeSettingsPortal() {
  if (state_->thread.joinable()) {
    g_main_loop_quit(state_->loop);
    // The thread uses the loop and context until it returns, so both are released only after the
    // join.
    state_->thread.join();
  }
  if (state_->loop) g_main_loop_unref(state_->loop);
  if (state_->context) g_main_context_unref(state_->context);
}

bool FakeSettingsPortal::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

void FakeSettingsPortal::set_color_scheme(std::uint32_t color_scheme) {
  // Stored before the signal goes out, so a client that reads again on hearing it gets the new
  // value.
  state_->scheme = color_scheme;
  if (!available()) return;
  g_dbus_connection_emit_signal(
      state_->bus, nullptr, portal_path, settings_interface, "SettingChanged",
      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(color_scheme)),
      nullptr);
}

}  // namespace quorvane_test
