// com.canonical.dbusmenu server over GDBus (package libglib2.0-dev).
#include "platform/shell/gio/dbus_menu.h"

#include <gio/gio.h>

#include <utility>

#include "common/utf8.h"
#include "platform/shell/gio/glib_handles.h"

namespace ql::platform::gio {
namespace {

// The name looked up in the parsed introspection data when the object is registered.
constexpr char kInterface[] = "com.canonical.dbusmenu";
// Every GetLayout reply carries this same revision, because the items do not change after create.
constexpr guint32 kLayoutRevision = 1;

// create parses this data and registers the object with the interface found in it. GDBus then
// checks incoming calls against these signatures before on_method_call runs.
constexpr char kIntrospection[] = R"xml(
<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

// An empty list means the caller asked for every property, so any name passes; otherwise only
// names listed exactly pass.
bool wanted(const std::vector<std::string>& names, const char* name) {
  if (names.empty()) return true;
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// The `&s` format borrows each string from `strv`, so the text is copied into a std::string before
// the caller releases `strv`.
std::vector<std::string> read_names(GVariant* strv) {
  std::vector<std::string> names;
  GVariantIter iter;
  const gchar* name = nullptr;
  g_variant_iter_init(&iter, strv);
  while (g_variant_iter_next(&iter, "&s", &name)) names.emplace_back(name);
  return names;
}

// Ids come back in the order sent, with any duplicates kept.
std::vector<gint32> read_ids(GVariant* ids) {
  std::vector<gint32> out;
  GVariantIter iter;
  gint32 id = 0;
  g_variant_iter_init(&iter, ids);
  while (g_variant_iter_next(&iter, "i", &id)) out.push_back(id);
  return out;
}

}  // namespace

// For example, `Save_As` becomes `Save__As`; text without underscores comes back unchanged.
std::string dbusmenu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The D-Bus registration; its callbacks see the menu through `menu`.
struct DbusMenu::Exported {
  // Points back to the DbusMenu that owns this struct through `exported_`, so it is valid whenever
  // a callback runs.
  DbusMenu* menu = nullptr;
  // Not owned here. The destructor unregisters through it, so the connection must still exist when
  // the menu is destroyed.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfoRef node;
  // Stays zero until registration succeeds. The destructor unregisters only a nonzero id, so a
  // failed create leaves nothing to undo.
  guint registration = 0;

  ~Exported() {
    if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
  }

  // The item for a dbusmenu id, or null for the root and unknown ids.
  const MenuItemSpec* item(gint32 id) const {
    // Ids 1..n map to `items_[id - 1]`. With three items, id 2 gives `items_[1]`, while 0,
    // negative ids and 4 give null.
    if (id < 1 || static_cast<std::size_t>(id) > menu->items_.size()) return nullptr;
    return &menu->items_[static_cast<std::size_t>(id) - 1];
  }
  // The root id 0 has no item but still exists, so requests naming it succeed.
  bool exists(gint32 id) const { return id == 0 || item(id) != nullptr; }

  GVariant* properties(gint32 id, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Each value is created floating. The builder takes it when the name is wanted; otherwise it
    // is sunk and dropped here so it does not leak.
    auto add = [&](const char* name, GVariant* value) {
      if (wanted(names, name)) {
        g_variant_builder_add(&props, "{sv}", name, value);
      } else {
        GVariantRef unused(g_variant_ref_sink(value));
      }
    };
    if (const MenuItemSpec* spec = item(id)) {
      add("type", g_variant_new_string("standard"));
      add("label", g_variant_new_string(dbusmenu_label(spec->text).c_str()));
      add("enabled", g_variant_new_boolean(spec->enabled));
      add("visible", g_variant_new_boolean(TRUE));
    } else {
      // The root, the only id without an item that reaches here, announces only that it shows its
      // children as a submenu.
      add("children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&props);
  }

  GVariant* layout(gint32 id, gint32 depth, const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Only the root has children, and any nonzero depth, negative included, lists all items. Each
    // item is laid out with depth 0, so its own children array stays empty.
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= menu->items_.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), 0, names));
      }
    }
    // `@a{sv}` takes the floating properties dictionary, and `av` takes the builder's contents, so
    // nothing is left to free.
    return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
  }

  // Records the item's id text only for a `clicked` event on an enabled item; other events and
  // disabled items are dropped without an error.
  void clicked(gint32 id, const char* event_id, std::vector<std::string>& clicked_ids) const {
    const MenuItemSpec* spec = item(id);
    if (spec != nullptr && spec->enabled && g_strcmp0(event_id, "clicked") == 0) {
      clicked_ids.push_back(spec->id);
    }
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant* params,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Exported*>(data);
    // Click ids are gathered during the call and passed to the handler only after the reply has
    // been sent.
    std::vector<std::string> clicked_ids;
    if (g_strcmp0(method, "GetLayout") == 0) {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      // `@as` yields a new reference, which the temporary GVariantRef releases once the names are
      // copied.
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      const auto wanted_names = read_names(GVariantRef(names).get());
      if (!self->exists(parent)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "unknown menu item %d", parent);
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kLayoutRevision,
                                    self->layout(parent, depth, wanted_names)));
    } else if (g_strcmp0(method, "GetGroupProperties") == 0) {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      auto wanted_ids = read_ids(GVariantRef(ids).get());
      const auto wanted_names = read_names(GVariantRef(names).get());
      // An empty id list asks for everything. With three items, ids 0, 1, 2 and 3 are listed, the
      // root included.
      if (wanted_ids.empty()) {
        for (std::size_t i = 0; i <= self->menu->items_.size(); ++i) {
          wanted_ids.push_back(static_cast<gint32>(i));
        }
      }
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      for (gint32 id : wanted_ids) {
        // Unknown ids are left out of the reply rather than reported as errors.
        if (self->exists(id)) {
          g_variant_builder_add(&out, "(i@a{sv})", id, self->properties(id, wanted_names));
        }
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
    } else if (g_strcmp0(method, "GetProperty") == 0) {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      // Only the one requested name is built. The dictionary comes back floating, so it is sunk to
      // be owned by `props`.
      GVariantRef props(self->exists(id) ? g_variant_ref_sink(self->properties(id, {name}))
                                         : nullptr);
      // The lookup returns a new reference, or null when the id lacks that property, as with
      // `label` on the root.
      GVariantRef value(props != nullptr ? g_variant_lookup_value(props.get(), name, nullptr)
                                         : nullptr);
      props.reset();
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no property %s on menu item %d", name, id);
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@v)", g_variant_new_variant(value.get())));
    } else if (g_strcmp0(method, "Event") == 0) {
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* event_data = nullptr;
      guint32 timestamp = 0;
      g_variant_get(params, "(i&s@vu)", &id, &event_id, &event_data, &timestamp);
      // The event data is not used; wrapping it releases the reference that `@v` handed out.
      GVariantRef unused_data(event_data);
      if (!self->exists(id)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "unknown menu item %d", id);
        return;
      }
      self->clicked(id, event_id, clicked_ids);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "EventGroup") == 0) {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantIterPtr owned_events(events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event_id = nullptr;
      GVariant* event_data = nullptr;
      guint32 timestamp = 0;
      // g_variant_iter_loop frees the previous round's values on each pass, so `event_id` and
      // `event_data` are valid only inside the loop body. Known ids are handled, while unknown
      // ones go into idErrors.
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event_id, &event_data, &timestamp)) {
        if (self->exists(id)) {
          self->clicked(id, event_id, clicked_ids);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (g_strcmp0(method, "AboutToShow") == 0) {
      // The menu does not change, so no update is needed.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (g_strcmp0(method, "AboutToShowGroup") == 0) {
      GVariant* ids = nullptr;
      g_variant_get(params, "(@ai)", &ids);
      // `updates` is always sent empty; only unknown ids are listed, in `errors`.
      GVariantBuilder updates, errors;
      g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      for (gint32 id : read_ids(GVariantRef(ids).get())) {
        if (!self->exists(id)) g_variant_builder_add(&errors, "i", id);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
      return;
    }
    // Called only after the host has its answer; the handler may even end the program.
    if (!clicked_ids.empty() && self->menu->on_item_clicked_) {
      // The handler is copied before it is called, so it stays alive if a call destroys the menu
      // and this Exported. After the calls begin, nothing of `self` is touched.
      MenuClickHandler handler = self->menu->on_item_clicked_;
      for (const std::string& id : clicked_ids) handler(id);
    }
  }

  // Serves fixed values for the four read-only properties and sets `error` for any other name.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer) {
    if (g_strcmp0(property, "Version") == 0) return g_variant_new_uint32(3);
    if (g_strcmp0(property, "TextDirection") == 0) return g_variant_new_string("ltr");
    if (g_strcmp0(property, "Status") == 0) return g_variant_new_string("normal");
    if (g_strcmp0(property, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", property);
    return nullptr;
  }
};

std::expected<std::unique_ptr<DbusMenu>, std::string> DbusMenu::create(
    GDBusConnection* bus, std::string object_path, std::vector<MenuItemSpec> items,
    MenuClickHandler on_item_clicked) {
  // The constructor is private, so the object is made with `new` rather than make_unique.
  std::unique_ptr<DbusMenu> menu(new DbusMenu());
  menu->object_path_ = std::move(object_path);
  menu->items_ = std::move(items);
  menu->on_item_clicked_ = std::move(on_item_clicked);
  // Labels are checked before anything is registered, so a bad item fails create with no D-Bus
  // object left behind.
  for (const MenuItemSpec& spec : menu->items_) {
    if (!common::is_dbus_string(spec.text)) {
      return std::unexpected("menu item " + spec.id + ": text is not UTF-8");
    }
  }

  // Exported is built separately and moved into the menu only on success; on any early return its
  // destructor sees registration 0 and does nothing.
  auto exported = std::make_unique<Exported>();
  exported->menu = menu.get();
  exported->bus = bus;
  GErrorSlot error;
  exported->node.reset(g_dbus_node_info_new_for_xml(kIntrospection, error.out()));
  if (exported->node == nullptr) return std::unexpected(std::string(error.message()));
  // Holds the method handler and the property getter. The setter stays null because every property
  // is read-only, and the table is static so it outlives the registration.
  static const GDBusInterfaceVTable vtable = {
      &Exported::on_method_call, &Exported::on_get_property, nullptr, {}};
  // The user data is `exported.get()` with no free function; Exported's destructor unregisters the
  // object before its memory goes.
  exported->registration = g_dbus_connection_register_object(
      bus, menu->object_path_.c_str(),
      g_dbus_node_info_lookup_interface(exported->node.get(), kInterface), &vtable, exported.get(),
      nullptr, error.out());
  if (exported->registration == 0) {
    return std::unexpected("menu " + menu->object_path_ + ": " + error.message());
  }
  menu->exported_ = std::move(exported);
  return menu;
}

// Defaulted here, where Exported is complete, so destroying `exported_` unregisters the object.
DbusMenu::~DbusMenu() = default;

}  // namespace ql::platform::gio
