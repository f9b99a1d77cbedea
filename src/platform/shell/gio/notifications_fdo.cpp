// Notifications through GDBus (package libglib2.0-dev); no notification library needed.
#include "platform/shell/gio/notifications_fdo.h"

#include <gio/gio.h>

#include <deque>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/utf8.h"
#include "platform/shell/gio/glib_handles.h"
#include "platform/shell/gio/xdg_dirs.h"

namespace ql::platform::gio {
namespace {

constexpr char kServerName[] = "org.freedesktop.Notifications";
constexpr char kServerPath[] = "/org/freedesktop/Notifications";
constexpr std::size_t kMaxWaiting = 32;  // beyond this the oldest waiting notification is dropped

// The XDG data folders, most important first, as read from the environment now.
std::vector<std::string> data_dirs() {
  std::vector<std::string> dirs;
  if (auto home = xdg_user_dir("XDG_DATA_HOME", ".local/share")) dirs.push_back(std::move(*home));
  auto system = common::env_var("XDG_DATA_DIRS");
  if (!system || system->empty()) system = "/usr/local/share/:/usr/share/";
  std::size_t start = 0;
  while (start <= system->size()) {
    const std::size_t end = std::min(system->find(':', start), system->size());
    std::string dir = system->substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') dirs.push_back(std::move(dir));
    start = end + 1;
  }
  return dirs;
}

// The "image-data" hint: (width, height, rowstride, has alpha, bits per sample, channels, data).
GVariant* image_data_hint(const RgbaImage& icon) {
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.rgba.data(), icon.rgba.size(), 1);
  return g_variant_new("(iiibii@ay)", static_cast<gint32>(icon.width),
                       static_cast<gint32>(icon.height), static_cast<gint32>(icon.width * 4), TRUE,
                       8, 4, bytes);
}

}  // namespace

std::string escape_body_markup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> installed_desktop_entry_icon(const std::string& app_id) {
  for (const std::string& dir : data_dirs()) {
    const std::string path = dir + "/applications/" + app_id + ".desktop";
    GKeyFilePtr entry(g_key_file_new());
    const bool loaded =
        g_key_file_load_from_file(entry.get(), path.c_str(), G_KEY_FILE_NONE, nullptr) &&
        g_key_file_has_group(entry.get(), G_KEY_FILE_DESKTOP_GROUP);
    std::optional<std::string> icon;
    if (loaded && !g_key_file_get_boolean(entry.get(), G_KEY_FILE_DESKTOP_GROUP,
                                          G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) {
      GCharPtr value(g_key_file_get_string(entry.get(), G_KEY_FILE_DESKTOP_GROUP,
                                           G_KEY_FILE_DESKTOP_KEY_ICON, nullptr));
      icon = value != nullptr ? value.get() : "";
    }
    // The first folder that has the entry decides, as for any desktop entry, hidden or not.
    if (loaded) return icon;
  }
  return std::nullopt;
}

struct FdoNotifier::State {
  struct Waiting {
    std::string title;
    std::string body;
  };

  std::shared_ptr<SessionBus> session;
  std::uint64_t subscription = 0;
  std::string app_id;
  std::optional<RgbaImage> icon;
  std::optional<std::string> entry_icon;  // set when the desktop entry is installed

  // What belongs to the current connection.
  GObjectRef<GDBusConnection> bus;
  guint server_watch = 0;
  GObjectRef<GCancellable> asking;  // the pending GetCapabilities call
  std::optional<bool> body_markup;  // the server's answer, while the same server runs
  std::deque<Waiting> waiting;

  ~State() {
    session->unsubscribe(subscription);
    detach();
  }

  void attach(GDBusConnection* connection) {
    detach();
    bus.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    // Another server may read markup differently: ask again after the server changes.
    server_watch = g_bus_watch_name_on_connection(
        bus.get(), kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<State*>(data)->body_markup.reset();
        },
        this, nullptr);
    if (!waiting.empty()) ask_capabilities();
  }

  void detach() {
    if (asking != nullptr) g_cancellable_cancel(asking.get());
    asking.reset();
    if (server_watch != 0) g_bus_unwatch_name(server_watch);
    server_watch = 0;
    bus.reset();
    body_markup.reset();
  }

  void show(Waiting n) {
    if (bus != nullptr && body_markup.has_value()) {
      send(n);
      return;
    }
    // Only an attempt under way, or an answer still to come, is worth waiting for.
    if (bus == nullptr && session->status() != SessionBus::Status::kConnecting) return;
    if (waiting.size() == kMaxWaiting) waiting.pop_front();
    waiting.push_back(std::move(n));
    if (bus != nullptr) ask_capabilities();
  }

  void ask_capabilities() {
    if (asking != nullptr) return;
    asking.reset(g_cancellable_new());
    g_dbus_connection_call(bus.get(), kServerName, kServerPath, kServerName, "GetCapabilities",
                           nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           asking.get(), &State::on_capabilities, this);
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    GErrorSlot error;
    GVariantRef reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return;  // `data` may be gone
    auto* self = static_cast<State*>(data);
    self->asking.reset();
    bool markup = false;
    if (reply != nullptr) {
      GVariantIter* iter = nullptr;
      const gchar* capability = nullptr;
      g_variant_get(reply.get(), "(as)", &iter);
      GVariantIterPtr owned_iter(iter);
      while (g_variant_iter_loop(iter, "&s", &capability)) {
        markup = markup || g_strcmp0(capability, "body-markup") == 0;
      }
      self->body_markup = markup;
    }
    // Without an answer the waiting ones still go out, as plain text, and the next
    // notification asks again.
    std::deque<Waiting> now = std::move(self->waiting);
    self->waiting.clear();
    for (const Waiting& n : now) self->send(n, markup);
  }

  void send(const Waiting& n) { send(n, *body_markup); }

  void send(const Waiting& n, bool markup) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (icon) g_variant_builder_add(&hints, "{sv}", "image-data", image_data_hint(*icon));
    if (entry_icon) {
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id.c_str()));
    }
    const std::string body = markup ? escape_body_markup(n.body) : n.body;
    g_dbus_connection_call(bus.get(), kServerName, kServerPath, kServerName, "Notify",
                           g_variant_new("(susssasa{sv}i)", kNotificationAppName, 0u,
                                         entry_icon ? entry_icon->c_str() : "", n.title.c_str(),
                                         body.c_str(), nullptr, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           &State::on_notify_done, nullptr);
  }

  static void on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
    // No server or a refusal: the notification is simply not shown.
    GErrorSlot error;
    GVariantRef reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  }
};

FdoNotifier::FdoNotifier(std::shared_ptr<SessionBus> session, NotifierIdentity identity)
    : state_(std::make_unique<State>()) {
  state_->session = std::move(session);
  // D-Bus strings must be UTF-8: a stray byte would make GVariant refuse the whole call.
  state_->app_id = common::dbus_string_lossy(identity.app_id);
  if (identity.icon && rgba_image_fits(*identity.icon)) state_->icon = std::move(identity.icon);
  if (auto entry_icon = installed_desktop_entry_icon(identity.app_id)) {
    state_->entry_icon = common::dbus_string_lossy(*entry_icon);
  }
  State* raw = state_.get();
  state_->subscription = state_->session->subscribe([raw](GDBusConnection* connection) {
    if (connection == nullptr) {
      raw->detach();
      raw->waiting.clear();  // the attempt they waited for failed, or the bus went
    } else if (connection != raw->bus.get()) {
      raw->attach(connection);
    }
  });
}

FdoNotifier::~FdoNotifier() = default;

void FdoNotifier::notification_show(const std::string& title, const std::string& body) {
  state_->show({common::dbus_string_lossy(title), common::dbus_string_lossy(body)});
}

}  // namespace ql::platform::gio
