// Notifications through GDBus (package libglib2.0-dev); no notification library needed.
#include "platform/shell/gtk/notifications_fdo.h"

#include <gio/gio.h>

#include <memory>

namespace ql::platform::gtk {
namespace {

struct PendingNotification {
  std::string title;
  std::string body;
};

void on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);  // no server or a refusal: the notification is simply not shown
}

void on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingNotification> pending(static_cast<PendingNotification*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", kNotificationAppName, 0u, "", pending->title.c_str(),
                    pending->body.c_str(), nullptr, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &on_notify_done, nullptr);
  g_object_unref(bus);
}

// D-Bus strings must be UTF-8; a stray byte would make GVariant refuse the whole call.
std::string valid_utf8(const std::string& text) {
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

void notification_show(const std::string& title, const std::string& body) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus_ready,
            new PendingNotification{valid_utf8(title), valid_utf8(body)});
}

}  // namespace ql::platform::gtk
