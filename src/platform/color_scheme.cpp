#include "platform/color_scheme.hpp"

#include <gtk/gtk.h>

#include "platform/session_bus.hpp"

namespace quorvane_lib::platform::color_scheme {

namespace {

// GTK 3 does not read the desktop's colour-scheme preference, and WebKitGTK
// answers the page's prefers-color-scheme from GTK's dark-theme setting. So
// the shell reads the preference from the settings portal and keeps that
// setting in step with it, live.
void apply_color_scheme(Follower* w, GVariant* value) {
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
  const guint32 scheme = g_variant_get_uint32(value);  // 0 no preference, 1 dark, 2 light
  const gboolean dark = scheme == 1 ? TRUE : scheme == 2 ? FALSE : w->initial_prefer_dark;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

GVariant* unwrap_variant(GVariant* value) {
  // "Read" (older portals) wraps the value in a second variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  return value;
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer data) {
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
    value = unwrap_variant(value);
    apply_color_scheme(static_cast<Follower*>(data), value);
  }
  if (value) g_variant_unref(value);
}

void read_color_scheme(Follower* w, const char* method);

void on_color_scheme_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Follower*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // Portals before version 2 have only "Read".
    const bool unknown = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(error);
    if (unknown) read_color_scheme(w, "Read");
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  value = unwrap_variant(value);
  apply_color_scheme(w, value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
}

void read_color_scheme(Follower* w, const char* method) {
  g_dbus_connection_call(w->bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", method,
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, on_color_scheme_read, w);
}

// The portal is read when it is there, also when it starts after the
// program; the program never starts it itself.
void on_portal_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
  read_color_scheme(static_cast<Follower*>(data), "ReadOne");
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Follower*>(data);
  w->bus = g_bus_get_finish(result, nullptr);
  if (!w->bus) return;
  g_dbus_connection_signal_subscribe(w->bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                     "SettingChanged", "/org/freedesktop/portal/desktop", "org.freedesktop.appearance",
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, w, nullptr);
  g_bus_watch_name_on_connection(w->bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 on_portal_appeared, nullptr, w, nullptr);
}

}  // namespace

void follow(Follower& follower) {
  Follower* w = &follower;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &w->initial_prefer_dark, nullptr);
  // Only a bus that is already there: asking GLib for one where there is none
  // would launch a private bus daemon that outlives the program.
  if (session_bus_available()) g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, w);
}

}  // namespace quorvane_lib::platform::color_scheme
