// StatusNotifierItem over GDBus (package libglib2.0-dev).
#include "platform/shell/gio/tray_sni.h"

#include <gio/gio.h>
#include <unistd.h>

#include <utility>

#include "common/utf8.h"
#include "platform/shell/gio/glib_handles.h"

namespace ql::platform::gio {
namespace {

// Object paths and bus names for the item, its menu and the watcher. The watcher's bus name also
// serves as the interface name in the RegisterStatusNotifierItem call below.
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr int kRegisterTimeoutMs = 5000;
// The pause before retry n (0-based) is this value shifted left by n. Seven retries wait 100, 200,
// 400, 800, 1600, 3200 and 6400 ms, which sums to 12.7 s.
constexpr guint kRegisterRetryMs = 100;  // doubled after each failure
constexpr int kRegisterAttempts = 7;     // about 13 s of retries in all

// `create` parses this once per tray. `attach` then looks up kItemInterface in it, so that name
// and the interface name here must stay identical. Every property is read-only, and the vtable has
// no set handler.
constexpr char kIntrospection[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg type="i" name="x"/><arg type="i" name="y"/></method>
    <method name="Activate"><arg type="i" name="x"/><arg type="i" name="y"/></method>
    <method name="SecondaryActivate"><arg type="i" name="x"/><arg type="i" name="y"/></method>
    <method name="Scroll"><arg type="i" name="delta"/><arg type="s" name="orientation"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s" name="status"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)xml";

// A new empty a(iiay) value, used for each pixmap property that has no image.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Reorders each 4-byte RGBA pixel into ARGB order. For example, R=10 G=20 B=30 A=255 becomes 255,
// 10, 20, 30. Returns nullopt, so the item shows no pixmap, whenever `rgba_image_fits` rejects the
// image.
std::optional<std::vector<std::uint8_t>> sni_argb_pixels(const TrayIconImage& icon) {
  if (!rgba_image_fits(icon)) return std::nullopt;
  std::vector<std::uint8_t> argb(icon.rgba.size());
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  return argb;
}

struct SniTray::State {
  SniTrayConfig config;
  std::string bus_name;
  // Empty when no icon was configured or the icon was rejected; `icon_pixmaps` then answers with
  // an empty list.
  std::optional<std::vector<std::uint8_t>> argb;
  GDBusNodeInfoRef node;
  std::shared_ptr<SessionBus> session;
  // Zero means not subscribed to session changes.
  std::uint64_t subscription = 0;

  // What belongs to the current connection; all of it goes when the connection does.
  GObjectRef<GDBusConnection> bus;
  std::unique_ptr<DbusMenu> menu;
  // Zero in `registration`, `own_id` and `watch_id` means nothing is exported, owned or watched,
  // and `detach` skips that step.
  guint registration = 0;
  guint own_id = 0;
  guint watch_id = 0;
  GObjectRef<GCancellable> cancellable;  // cancels a pending RegisterStatusNotifierItem
  guint retry_source = 0;                // the next registration attempt
  // Reset to zero on a successful registration and whenever a watcher appears, so each watcher
  // gets the full retry budget.
  int attempts = 0;                      // failed registrations with the present watcher
  bool name_owned = false;
  bool watcher_present = false;

  // Unsubscribes first, so the session callback, which holds a raw pointer to this State, cannot
  // run during or after teardown. Only then are the bus resources released.
  ~State() {
    if (subscription != 0) session->unsubscribe(subscription);
    detach();
  }

  // Builds a list of exactly one pixmap. `config.icon` is set whenever `argb` is, because `create`
  // fills `argb` only from `config.icon`.
  GVariant* icon_pixmaps() const {
    if (!argb) return empty_pixmaps();
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb->data(), argb->size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(config.icon->width),
                          static_cast<gint32>(config.icon->height), bytes);
    return g_variant_builder_end(&list);
  }

  // Exports the item and its menu on `connection`, takes the item's name and starts watching
  // for a watcher.
  std::expected<void, std::string> attach(GDBusConnection* connection) {
    // Drops everything tied to a previous connection first, so no name, watch or export is left on
    // the old bus when the fields are reused.
    detach();
    bus.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    auto made = DbusMenu::create(bus.get(), kMenuPath, config.menu, config.on_menu_event);
    // Each failure path calls `detach`, which undoes the partial work so the fields return to
    // their all-zero state.
    if (!made) {
      detach();
      return std::unexpected(made.error());
    }
    menu = std::move(*made);
    // Static because GDBus keeps a pointer to the vtable for as long as the object stays
    // registered.
    static const GDBusInterfaceVTable vtable = {
        &State::on_method_call, &State::on_get_property, nullptr, {}};
    GErrorSlot error;
    registration = g_dbus_connection_register_object(
        bus.get(), kItemPath, g_dbus_node_info_lookup_interface(node.get(), kItemInterface),
        &vtable, this, nullptr, error.out());
    if (registration == 0) {
      std::string text = std::string(kItemPath) + ": " + (error ? error.message() : "failed");
      detach();
      return std::unexpected(std::move(text));
    }
    // Name ownership and the watch both pass `this` to their callbacks. `detach` ends both before
    // the State can go away.
    own_id =
        g_bus_own_name_on_connection(bus.get(), bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &State::on_name_acquired, &State::on_name_lost, this, nullptr);
    watch_id = g_bus_watch_name_on_connection(
        bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &State::on_watcher_appeared,
        &State::on_watcher_vanished, this, nullptr);
    return {};
  }

  // Cancels any pending registration first, then drops the watch, the name and the export while
  // `bus` is still held, then the menu and the bus itself. Zero ids are skipped, so a second call,
  // such as from the destructor after a lost connection, does nothing more.
  void detach() {
    stop_registering();
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (own_id != 0) g_bus_unown_name(own_id);
    if (registration != 0) g_dbus_connection_unregister_object(bus.get(), registration);
    watch_id = own_id = registration = 0;
    menu.reset();
    bus.reset();
    name_owned = watcher_present = false;
    attempts = 0;
  }

  void stop_registering() {
    // A cancelled call reaches `on_registered` with G_IO_ERROR_CANCELLED, which returns there
    // without touching the State.
    if (cancellable != nullptr) g_cancellable_cancel(cancellable.get());
    cancellable.reset();
    if (retry_source != 0) g_source_remove(retry_source);
    retry_source = 0;
  }

  // Registers once both our name is on the bus and a watcher is there to hear about it.
  void register_with_watcher() {
    // Ends any earlier call or timer, so at most one registration attempt is ever pending.
    stop_registering();
    if (!name_owned || !watcher_present) return;
    cancellable.reset(g_cancellable_new());
    // NO_AUTO_START keeps the bus from launching a watcher just for this call. An absent watcher
    // simply fails the call.
    g_dbus_connection_call(bus.get(), kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterTimeoutMs,
                           cancellable.get(), &State::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GErrorSlot error;
    GVariantRef reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // Cancelled: `data` may be gone; a newer attempt or nothing follows.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<State*>(data);
    self->cancellable.reset();
    // Success ends the retries and restores the full budget for later failures.
    if (!error) {
      self->attempts = 0;
      return;
    }
    // A watcher may take its name before it serves its object, and a busy one may not answer
    // in time: ask again a few times, further apart each time. A watcher that keeps refusing
    // is asked again when it next appears.
    if (self->attempts >= kRegisterAttempts) return;
    // For example, after three failures `attempts` is 3, so the next try comes 800 ms later. Once
    // `attempts` reaches 7, no further retries are scheduled.
    const guint pause = kRegisterRetryMs << self->attempts;
    ++self->attempts;
    self->retry_source = g_timeout_add(pause, &State::on_retry, self);
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<State*>(data);
    // Cleared before `register_with_watcher` so its `stop_registering` does not remove this source
    // a second time. Returning G_SOURCE_REMOVE ends the source.
    self->retry_source = 0;
    self->register_with_watcher();
    return G_SOURCE_REMOVE;
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->name_owned = true;
    self->register_with_watcher();
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Losing the name cancels any pending attempt. `on_name_acquired` starts registration again if
    // the name comes back.
    self->name_owned = false;
    self->stop_registering();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->watcher_present = true;
    self->attempts = 0;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    // Once the watcher is gone, no retry is useful. `on_watcher_appeared` registers again when a
    // watcher returns.
    self->watcher_present = false;
    self->stop_registering();
  }

  // Maps Activate to left, SecondaryActivate to middle and ContextMenu to right, each reported as
  // a button-up event at the given coordinates. Scroll is acknowledged and produces no event.
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    SniIconEvent event;
    event.icon_id = self->config.id;
    event.button_state = TrayButtonState::kUp;
    if (g_strcmp0(method, "Activate") == 0) {
      event.button = TrayMouseButton::kLeft;
    } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
      event.button = TrayMouseButton::kMiddle;
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      event.button = TrayMouseButton::kRight;
    } else if (g_strcmp0(method, "Scroll") == 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
      return;
    }
    g_variant_get(params, "(ii)", &event.x, &event.y);
    // The reply goes out before the handler runs, so a slow handler does not hold up the caller.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->config.on_icon_event) {
      // Calls a copy so the callable stays alive even if the handler changes the tray's
      // configuration while it runs.
      SniIconEventHandler handler = self->config.on_icon_event;
      handler(event);
    }
  }

  // Returns a new value for every read-only property. An unknown name gets INVALID_ARGS and a null
  // result. Both Title and the ToolTip text come from `config.tooltip`.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->config.id.c_str());
    if (name == "Title") return g_variant_new_string(self->config.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return self->icon_pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
    if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The ToolTip fields are, in order: an empty icon name, no pixmaps, the tooltip as title,
      // and an empty description.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->config.tooltip.c_str(), "");
    }
    // Follows `show_menu_on_left_click`.
    if (name == "ItemIsMenu") return g_variant_new_boolean(self->config.show_menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", property);
    return nullptr;
  }
};

SniTray::SniTray(std::unique_ptr<State> state) : state_(std::move(state)) {}
SniTray::~SniTray() = default;

const std::string& SniTray::bus_name() const { return state_->bus_name; }

std::expected<std::unique_ptr<SniTray>, std::string> SniTray::create(
    SniTrayConfig config, std::shared_ptr<SessionBus> session) {
  // Rejects the id or tooltip up front, because both are sent as D-Bus strings by the property
  // getter.
  if (!common::is_dbus_string(config.id) || !common::is_dbus_string(config.tooltip)) {
    return std::unexpected("tray id or tooltip is not UTF-8");
  }
  auto state = std::make_unique<State>();
  state->config = std::move(config);
  if (state->config.icon) state->argb = sni_argb_pixels(*state->config.icon);
  // Built from the process id; for example, pid 4321 gives "org.kde.StatusNotifierItem-4321-1".
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  state->session = std::move(session);

  GErrorSlot error;
  // A parse failure of the introspection XML fails `create` with GLib's message.
  state->node.reset(g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
  if (state->node == nullptr)
    return std::unexpected(std::string("tray interface: ") + error.message());
  // Exported at once when the bus is there (so that a fault shows here), else when it comes.
  if (GDBusConnection* now = state->session->connection()) {
    // Any export fault on an already present bus is returned from `create` itself.
    if (auto attached = state->attach(now); !attached) return std::unexpected(attached.error());
  }
  // The lambda keeps this raw pointer. It stays valid while subscribed, because `~State`
  // unsubscribes before the State is freed.
  State* raw = state.get();
  state->subscription = state->session->subscribe([raw](GDBusConnection* connection) {
    // A null connection means the bus is gone, so everything is detached. A connection that is
    // already attached is skipped, so a repeated notice for it does not export the item again.
    if (connection == nullptr) {
      raw->detach();
    } else if (connection != raw->bus.get()) {
      (void)raw->attach(connection);  // nothing to report to; the next connection tries again
    }
  });
  return std::unique_ptr<SniTray>(new SniTray(std::move(state)));
}

}  // namespace ql::platform::gio
