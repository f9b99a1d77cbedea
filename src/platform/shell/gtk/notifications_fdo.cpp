// Notifications through GDBus (package libglib2.0-dev); no notification library needed.
#include "platform/shell/gtk/notifications_fdo.h"

#include <gio/gio.h>

#include <deque>
#include <utility>

namespace ql::platform::gtk {

struct FdoNotifier::State {
  struct Queued {
    std::string title;
    std::string body;
  };

  GDBusConnection* bus = nullptr;  // owned reference once connected
  GCancellable* connecting = nullptr;
  bool orphaned = false;  // the notifier is gone; the pending attempt frees this state
  std::deque<Queued> queued;

  ~State() {
    if (bus != nullptr) g_object_unref(bus);
  }

  void send(const Queued& n) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", kNotificationAppName, 0u, "", n.title.c_str(),
                      n.body.c_str(), nullptr, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &State::on_notify_done,
        nullptr);
  }

  static void on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);  // no server or a refusal: the notification is simply not shown
  }

  static void on_bus_ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<State*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_clear_error(&error);
    g_clear_object(&self->connecting);
    if (self->orphaned) {
      if (bus != nullptr) g_object_unref(bus);
      delete self;
      return;
    }
    self->bus = bus;
    if (bus != nullptr) {
      for (const Queued& n : self->queued) self->send(n);
    }
    self->queued.clear();  // without a bus they are dropped; the next one tries again
  }
};

namespace {

// D-Bus strings must be UTF-8; a stray byte would make GVariant refuse the whole call.
std::string valid_utf8(const std::string& text) {
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

FdoNotifier::FdoNotifier() : state_(new State()) {}

FdoNotifier::~FdoNotifier() {
  if (state_->connecting != nullptr) {
    state_->orphaned = true;
    g_cancellable_cancel(state_->connecting);
  } else {
    delete state_;
  }
}

void FdoNotifier::notification_show(const std::string& title, const std::string& body) {
  State::Queued n{valid_utf8(title), valid_utf8(body)};
  if (state_->bus != nullptr && !g_dbus_connection_is_closed(state_->bus)) {
    state_->send(n);
    return;
  }
  state_->queued.push_back(std::move(n));
  if (state_->connecting != nullptr) return;
  g_clear_object(&state_->bus);
  state_->connecting = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, state_->connecting, &State::on_bus_ready, state_);
}

}  // namespace ql::platform::gtk
