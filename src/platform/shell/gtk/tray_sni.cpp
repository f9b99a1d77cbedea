// StatusNotifierItem over GDBus (package libglib2.0-dev).
#include "platform/shell/gtk/tray_sni.h"

#include <gio/gio.h>
#include <unistd.h>

#include <limits>
#include <utility>

namespace ql::platform::gtk {
namespace {

// The item object is exported at kItemPath under kItemInterface. kMenuPath is where DbusMenu is
// exported and what the Menu property names.
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
// The watcher's well-known name also serves as its interface name in the registration call.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// This is parsed in create, and the interface it describes is registered at kItemPath. Method
// calls go to on_method_call and property reads to on_get_property. Every property is read-only,
// so the vtable has no setter.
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

// Strings put into a GVariant must be valid UTF-8, so create refuses an id or tooltip that fails
// this check.
bool is_utf8(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// A new floating empty a(iiay), consumed by whatever builder or reply it is handed to.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Converts RGBA bytes to the ARGB order the item's pixmaps use. It returns nullopt for a zero
// side, a side above the int32 maximum (sides are sent as gint32), or a buffer whose size is not
// exactly width*height*4. For example, a 2x1 icon needs 8 bytes, and a pixel R,G,B,A = 10,20,30,40
// becomes 40,10,20,30.
std::optional<std::vector<std::uint8_t>> sni_argb_pixels(const TrayIconImage& icon) {
  constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (icon.width == 0 || icon.height == 0 || icon.width > kMaxSide || icon.height > kMaxSide) {
    return std::nullopt;
  }
  const auto pixels = static_cast<std::uint64_t>(icon.width) * icon.height;
  // The product is 64-bit, and the first test keeps pixels*4 from overflowing before the
  // exact-size test. A side of 2^31-1 squared is near 2^62, and times 4 that no longer fits.
  if (pixels > icon.rgba.size() / 4 || pixels * 4 != icon.rgba.size()) return std::nullopt;
  std::vector<std::uint8_t> argb(icon.rgba.size());
  // The size is a multiple of 4, so i+3 always stays in range.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    argb[i] = icon.rgba[i + 3];
    argb[i + 1] = icon.rgba[i];
    argb[i + 2] = icon.rgba[i + 1];
    argb[i + 3] = icon.rgba[i + 2];
  }
  return argb;
}

// Everything the GLib callbacks reach through their user_data pointer lives here. It sits behind a
// unique_ptr, so the address registered in create stays fixed when SniTray takes ownership.
struct SniTray::State {
  TrayConfig config;
  std::string bus_name;
  // argb is empty when there is no icon or the icon was rejected; IconPixmap is then an empty
  // list.
  std::optional<std::vector<std::uint8_t>> argb;
  GDBusConnection* bus = nullptr;  // owned reference
  GDBusNodeInfo* node = nullptr;
  std::unique_ptr<DbusMenu> menu;
  // A zero in registration, own_id or watch_id means that step never happened, and the destructor
  // skips it.
  guint registration = 0;
  guint own_id = 0;
  guint watch_id = 0;
  GCancellable* cancellable = nullptr;  // cancels a pending RegisterStatusNotifierItem
  bool name_owned = false;
  bool watcher_present = false;

  // The pending call is cancelled first, then watching and owning stop and the object is
  // unregistered. After that the menu and node are freed, and the connection is released last
  // because the earlier steps use it.
  ~State() {
    if (cancellable != nullptr) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (own_id != 0) g_bus_unown_name(own_id);
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
    menu.reset();
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
  }

  // A single pixmap is sent, with the icon's own width and height. argb is set only from
  // config.icon, so config.icon is present whenever this is reached.
  GVariant* icon_pixmaps() const {
    if (!argb) return empty_pixmaps();
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb->data(), argb->size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(config.icon->width),
                          static_cast<gint32>(config.icon->height), bytes);
    return g_variant_builder_end(&list);
  }

  // Registers once both our name is on the bus and a watcher is there to hear about it.
  void register_with_watcher() {
    // Called from both on_name_acquired and on_watcher_appeared, so whichever happens second
    // triggers registration. A watcher that reappears gets the item registered again, and any
    // earlier call still in flight is cancelled first.
    if (!name_owned || !watcher_present) return;
    if (cancellable != nullptr) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    cancellable = g_cancellable_new();
    // NO_AUTO_START means no watcher is launched if none is running; the timeout of -1 uses the
    // default.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable,
                           &State::on_registered, nullptr);
  }

  // The callback gets no user data, so it never touches a State that may already have been
  // destroyed after cancelling.
  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    // A watcher that refuses or vanishes is retried when a watcher appears again.
    g_clear_error(&error);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->name_owned = true;
    self->register_with_watcher();
  }

  // Losing the name only clears the flag; the object stays registered.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<State*>(data)->name_owned = false;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->watcher_present = true;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<State*>(data)->watcher_present = false;
  }

  // Activate maps to the left button, SecondaryActivate to the middle and ContextMenu to the
  // right. Scroll is acknowledged with no event, and any other method gets UnknownMethod. Every
  // event is reported as a button release.
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    TrayIconEvent event;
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
    // All three click methods carry (ii) x and y, as the introspection data declares.
    g_variant_get(params, "(ii)", &event.x, &event.y);
    // The D-Bus reply is sent before the handler runs.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->config.on_icon_event) {
      // The handler runs as a copy, so it may free State, and the stored handler with it, while it
      // is running.
      TrayIconEventHandler handler = self->config.on_icon_event;
      handler(event);
    }
  }

  // The tooltip text serves as Title and as the ToolTip title. The icon is given only as pixmaps,
  // with every icon name empty. Status is always Active and WindowId is 0. Any unknown property
  // gets InvalidArgs.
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
      // The fields are icon name, icon pixmaps, title and description; only the title is filled.
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->config.tooltip.c_str(), "");
    }
    // When ItemIsMenu is true, a host shows the menu on activation instead of calling Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(self->config.show_menu_on_left_click);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", property);
    return nullptr;
  }
};

SniTray::SniTray(std::unique_ptr<State> state) : state_(std::move(state)) {}
SniTray::~SniTray() = default;

const std::string& SniTray::bus_name() const { return state_->bus_name; }

// Checks the strings, converts the icon (a bad icon only leaves the pixmap empty), connects to the
// session bus, exports the menu, parses and registers the item, and then starts owning the name
// and watching for the watcher. An early return destroys State, which releases whatever steps
// succeeded.
std::expected<std::unique_ptr<SniTray>, std::string> SniTray::create(TrayConfig config) {
  if (!is_utf8(config.id) || !is_utf8(config.tooltip)) {
    return std::unexpected("tray id or tooltip is not UTF-8");
  }
  auto state = std::make_unique<State>();
  state->config = std::move(config);
  if (state->config.icon) state->argb = sni_argb_pixels(*state->config.icon);
  // The process id keeps the name distinct between processes.
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";

  GError* error = nullptr;
  // Builds "what: message", or "what: failed" when there is no GError, and clears error for the
  // next step.
  auto take_error = [&](const std::string& what) {
    std::string text = what + ": " + (error != nullptr ? error->message : "failed");
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  };
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state->bus == nullptr) return take_error("session bus");

  auto menu = DbusMenu::create(state->bus, kMenuPath, state->config.menu, state->config.on_menu_event);
  if (!menu) return std::unexpected(menu.error());
  state->menu = std::move(*menu);

  state->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (state->node == nullptr) return take_error("tray interface");
  // One static vtable serves every tray; each tray's State arrives as user_data.
  static const GDBusInterfaceVTable vtable = {&State::on_method_call, &State::on_get_property,
                                              nullptr, {}};
  state->registration = g_dbus_connection_register_object(
      state->bus, kItemPath, g_dbus_node_info_lookup_interface(state->node, kItemInterface),
      &vtable, state.get(), nullptr, &error);
  if (state->registration == 0) return take_error(kItemPath);

  // Owning and watching finish asynchronously in the callbacks. No destroy notify is given because
  // the State destructor unowns and unwatches.
  state->own_id = g_bus_own_name_on_connection(state->bus, state->bus_name.c_str(),
                                               G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &State::on_name_acquired, &State::on_name_lost,
                                               state.get(), nullptr);
  state->watch_id = g_bus_watch_name_on_connection(state->bus, kWatcherName,
                                                   G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &State::on_watcher_appeared,
                                                   &State::on_watcher_vanished, state.get(), nullptr);
  return std::unique_ptr<SniTray>(new SniTray(std::move(state)));
}

}  // namespace ql::platform::gtk
