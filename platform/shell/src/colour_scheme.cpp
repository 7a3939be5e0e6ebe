// The colour scheme: dark or light as the settings say, or the desktop's through the
// settings portal (read at start and followed on its change signal).
#include "window_system.hpp"

namespace platform::shell {

// The setting belongs to the whole GTK application, so its windows change together.
void apply_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}


namespace {

// The portal's colour scheme: 1 prefers dark, 2 prefers light, 0 has no preference.
void apply_portal_scheme(WindowSystem& ws, GVariant* value) {
  // A portal answer can arrive after the user has picked dark or light; it must not override that
  // choice.
  if (ws.theme != Theme::System) return;
  guint32 scheme = 0;
  // Null or another type leaves scheme at 0. That, like a number other than 1 and 2, gives the
  // scheme found at startup.
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
  apply_dark(scheme == 1 ? true : scheme == 2 ? false : ws.startup_dark);
}

// Read answers (v) wrapping the value in one more variant on some portal versions.
GVariant* unwrap(GVariant* v) {
  // Takes over the caller's reference and returns one the caller must release. A uint32 inside two
  // variants takes two turns, and each lets go of the outer layer after taking the inner.
  while (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  return v;
}

void on_portal_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (err != nullptr) {
    bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(err);
    // Cancelled means the window system may already be gone, so data must not be touched.
    if (cancelled) return;
    apply_portal_scheme(*static_cast<WindowSystem*>(data), nullptr);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  value = unwrap(value);
  apply_portal_scheme(*static_cast<WindowSystem*>(data), value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
}

void on_portal_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                       gpointer data) {
  // With "&s" the strings still belong to params and are not freed; value is a reference of its
  // own.
  const char* ns = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  // The subscription has no filter on the namespace, so changes of other settings arrive here too.
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) {
    value = unwrap(value);
    apply_portal_scheme(*static_cast<WindowSystem*>(data), value);
  }
  if (value) g_variant_unref(value);
}

// The portal isn't started for this. If it doesn't run or gives no answer in two seconds,
// on_portal_read gets an error and falls back to the startup scheme.
void read_portal(WindowSystem& ws) {
  g_dbus_connection_call(ws.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, ws.cancel, &on_portal_read, &ws);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &err);
  if (err != nullptr) {
    bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(err);
    if (!cancelled) apply_portal_scheme(*static_cast<WindowSystem*>(data), nullptr);
    return;
  }
  auto& ws = *static_cast<WindowSystem*>(data);
  ws.bus = bus;
  // Subscribed before reading, so a change made in between isn't missed.
  ws.portal_watch = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
      "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_portal_changed, &ws, nullptr);
  read_portal(ws);
}

}  // namespace

Theme window_theme(WindowSystem& ws) { return ws.theme; }

void window_set_theme(WindowSystem& ws, Theme theme) {
  // Stored first, because the portal's answers are checked against it when they arrive.
  ws.theme = theme;
  if (theme != Theme::System) {
    apply_dark(theme == Theme::Dark);
    return;
  }
  if (ws.bus != nullptr)
    read_portal(ws);
  else
    g_bus_get(G_BUS_TYPE_SESSION, ws.cancel, &on_bus, &ws);
}

}  // namespace platform::shell
