/*
 * Tests the StatusNotifierItem tray against a private session bus. FakeWatcher plays the panel's
 * watcher and records each registration it is sent. The TrayTest fixture builds an SniTray from a
 * fixed config, waits until the tray's bus name has an owner, and then acts as the panel host: it
 * calls methods and reads properties on the /StatusNotifierItem and /MenuBar objects and checks
 * what reaches the icon and menu callbacks. One further test stops and restarts the RestartableBus
 * to check that the tray is served and registers again.
 */
#include "platform/shell/gio/tray_sni.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell_services/desktop_interfaces.h"
#include "shell_services/fake_bus.h"
#include "shell_services/glib_test_util.h"
#include "shell_services/restartable_bus.h"

namespace ql::platform::gio {
namespace {

using ql::testing::call;
using ql::testing::pump_for;
using ql::testing::pump_until;

// Plays a panel's StatusNotifierWatcher: records every item that registers. Some take their
// name a moment before they serve their object (`serve_after`); an item that registers in
// between hears "unknown object".
class FakeWatcher {
 public:
  // With a positive serve_after, the name is taken first and the object is registered only after
  // the pause. With zero, the object is registered before the name is taken.
  explicit FakeWatcher(std::chrono::milliseconds serve_after = {})
      : bus_(ql::testing::private_session_bus()) {
    if (serve_after.count() > 0) {
      EXPECT_TRUE(ql::testing::own_name(bus_, "org.kde.StatusNotifierWatcher", &owner_id_));
      pump_for(serve_after);
    }
    // node_ is kept until the destructor because the interface info passed to the registration is
    // looked up from it.
    node_ = g_dbus_node_info_new_for_xml(ql::testing::kDesktopInterfacesXml, nullptr);
    // The table is static so that it outlives the registration. Its one method handler treats
    // every call on the object as a registration: it copies the single string argument, which is
    // only borrowed through &s, and answers with an empty reply.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          static_cast<FakeWatcher*>(data)->registered.emplace_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // this is the user data, so a FakeWatcher must not be moved or copied while it is registered.
    registration_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher",
        g_dbus_node_info_lookup_interface(node_, ql::testing::kWatcherInterface), &vtable, this,
        nullptr, nullptr);
    if (owner_id_ == 0) {
      EXPECT_TRUE(ql::testing::own_name(bus_, "org.kde.StatusNotifierWatcher", &owner_id_));
    }
  }
  // Gives up the name, then drops the object and the parsed XML, then closes the connection. The
  // final pump lets the resulting bus traffic be handled before the next step of the test.
  ~FakeWatcher() {
    g_bus_unown_name(owner_id_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    pump_for(std::chrono::milliseconds(50));
  }

  // Bus names in arrival order, duplicates kept, which lets tests detect a second registration.
  std::vector<std::string> registered;

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_id_ = 0;
};

class TrayTest : public ::testing::Test {
 protected:
  // host_ is a separate connection that plays the panel host. session_ is shared with the tray.
  TrayTest()
      : host_(ql::testing::private_session_bus()), session_(std::make_shared<SessionBus>()) {}
  // The tray is dropped before the session and the host connection, while bus_ is still running.
  // By declaration order, bus_ is destroyed last.
  ~TrayTest() override {
    tray_.reset();
    session_.reset();
    g_object_unref(host_);
  }

  SniTrayConfig config() {
    SniTrayConfig c;
    c.id = "tray";
    // Two pixels: opaque red, then half-transparent blue.
    c.icon = TrayIconImage{2, 1, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x80}};
    c.tooltip = "Quillory Чаты";
    // Each entry is id, label and enabled. Menu ids start at 1 in this order, so "open" is 1 and
    // "quit" is 2.
    c.menu = {{"open", "Открыть Quillory Чаты", true}, {"quit", "Выйти", true}};
    c.show_menu_on_left_click = false;
    c.on_icon_event = [this](const SniIconEvent& e) { icon_events_.push_back(e); };
    c.on_menu_event = [this](const std::string& id) { menu_events_.push_back(id); };
    return c;
  }

  void create(SniTrayConfig c) {
    auto tray = SniTray::create(std::move(c), session_);
    ASSERT_TRUE(tray) << tray.error();
    tray_ = std::move(*tray);
    // Hosts call the item once it has registered, which it does after taking its bus name.
    ASSERT_TRUE(pump_until([&] {
      // If the call fails, value is null and has_owner stays FALSE, so polling simply continues.
      auto owner =
          call(host_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "NameHasOwner", g_variant_new("(s)", tray_->bus_name().c_str()));
      gboolean has_owner = FALSE;
      if (owner->value != nullptr) g_variant_get(owner->value, "(b)", &has_owner);
      return has_owner == TRUE;
    }));
  }

  std::unique_ptr<ql::testing::CallResult> item_call(const char* method, GVariant* params) {
    return call(host_, tray_->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                method, params);
  }
  std::unique_ptr<ql::testing::CallResult> menu_call(const char* method, GVariant* params) {
    return call(host_, tray_->bus_name(), "/MenuBar", "com.canonical.dbusmenu", method, params);
  }
  // Get answers with a variant inside a tuple. The inner value returned is an owned reference that
  // the caller must unref. A failed call records a test failure and gives null.
  GVariant* item_property(const char* name) {
    auto r =
        call(host_, tray_->bus_name(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
             "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    EXPECT_EQ(r->error, "") << name;
    if (r->value == nullptr) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r->value, "(v)", &inner);
    return inner;
  }

  ql::testing::RestartableBus bus_;  // first, so it outlives the host's and the tray's connections
  GDBusConnection* host_;
  std::shared_ptr<SessionBus> session_;
  std::unique_ptr<SniTray> tray_;
  std::vector<SniIconEvent> icon_events_;
  std::vector<std::string> menu_events_;
};

TEST_F(TrayTest, RegistersWithTheWatcherAndExportsItsProperties) {
  FakeWatcher watcher;
  create(config());
  ASSERT_TRUE(pump_until([&] { return !watcher.registered.empty(); }));
  EXPECT_EQ(watcher.registered, std::vector<std::string>{tray_->bus_name()});

  // IconPixmap is an array of (width, height, bytes), one entry per size. Here there is one 2×1
  // entry.
  GVariant* pixmaps = item_property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  gsize n = 0;
  const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &n, 1));
  // Second pixel: the config's 00 00 FF 80 is reordered to alpha first, giving 80 00 00 FF.
  EXPECT_EQ(std::vector<guint8>(data, data + n),
            (std::vector<guint8>{0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00, 0x00, 0xFF}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  GVariant* tooltip = item_property("ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  // ToolTip is (icon name, icon pixmaps, title, text), so child 2 is the title.
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Quillory Чаты");
  g_variant_unref(tooltip);

  struct Expected {
    const char* name;
    std::string printed;
  };
  // Printing with type annotations is what puts the "objectpath" prefix before the Menu value.
  // Plain strings and booleans print without a prefix.
  const Expected scalars[] = {
      {"Menu", "objectpath '/MenuBar'"},
      {"ItemIsMenu", "false"},
      {"Id", "'tray'"},
      {"Status", "'Active'"},
      {"Category", "'ApplicationStatus'"},
      {"Title", "'Quillory Чаты'"},
  };
  for (const Expected& e : scalars) {
    GVariant* value = item_property(e.name);
    ASSERT_NE(value, nullptr) << e.name;
    gchar* printed = g_variant_print(value, TRUE);
    EXPECT_EQ(printed, e.printed) << e.name;
    g_free(printed);
    g_variant_unref(value);
  }
}

TEST_F(TrayTest, WorksWithoutAHostAndRegistersWhenAWatcherAppears) {
  create(config());
  // Gives the tray time to try to register and find no watcher before the host calls it.
  pump_for(std::chrono::milliseconds(200));
  // Usable with nobody watching: the host's calls still reach the handlers.
  EXPECT_EQ(item_call("Activate", g_variant_new("(ii)", 1, 2))->error, "");
  EXPECT_EQ(icon_events_.size(), 1u);

  // Each round makes a new watcher after the last one has given up the name. The tray must
  // register again every time, exactly once.
  for (int panel_start = 0; panel_start < 2; ++panel_start) {
    SCOPED_TRACE(panel_start);
    FakeWatcher watcher;  // a panel that starts (or restarts) after the program
    ASSERT_TRUE(pump_until([&] { return !watcher.registered.empty(); }));
    EXPECT_EQ(watcher.registered, std::vector<std::string>{tray_->bus_name()});
  }
}

// The watcher owns the name 400 ms before it serves its object.
TEST_F(TrayTest, RegistersWithAWatcherThatServesItsObjectLate) {
  create(config());
  FakeWatcher watcher(std::chrono::milliseconds(400));
  ASSERT_TRUE(pump_until([&] { return !watcher.registered.empty(); }));
  // Waits after the first registration to check that later retries do not register a second time.
  pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(watcher.registered, std::vector<std::string>{tray_->bus_name()});
}

TEST_F(TrayTest, HostClicksBecomeIconEvents) {
  create(config());
  struct Case {
    const char* method;
    TrayMouseButton button;
  };
  const Case cases[] = {{"Activate", TrayMouseButton::kLeft},
                        {"ContextMenu", TrayMouseButton::kRight},
                        {"SecondaryActivate", TrayMouseButton::kMiddle}};
  for (const Case& c : cases) {
    icon_events_.clear();
    // The two integers are x and y. The negative y checks that coordinates are passed through
    // unchanged.
    EXPECT_EQ(item_call(c.method, g_variant_new("(ii)", 640, -12))->error, "") << c.method;
    ASSERT_EQ(icon_events_.size(), 1u) << c.method;
    EXPECT_EQ(icon_events_[0].icon_id, "tray");
    EXPECT_EQ(icon_events_[0].button, c.button) << c.method;
    EXPECT_EQ(icon_events_[0].button_state, TrayButtonState::kUp);
    EXPECT_EQ(icon_events_[0].x, 640);
    EXPECT_EQ(icon_events_[0].y, -12);
  }
  icon_events_.clear();
  // Scroll is accepted without error but produces neither an icon event nor a menu event.
  EXPECT_EQ(item_call("Scroll", g_variant_new("(is)", 120, "vertical"))->error, "");
  EXPECT_TRUE(icon_events_.empty());
  EXPECT_TRUE(menu_events_.empty());
}

TEST_F(TrayTest, MenuLayoutHasTheItemsInOrder) {
  create(config());
  // Parent id 0 is the root and depth -1 asks for the whole tree. A null "as" gives an empty list,
  // so all properties are returned.
  auto r = menu_call("GetLayout", g_variant_new("(iias)", 0, -1, nullptr));
  ASSERT_NE(r->value, nullptr) << r->error;
  guint32 revision = 0;
  GVariant* root = nullptr;
  // The reply is (revision, root). The root is (id, properties, children), and each child is boxed
  // in a variant.
  g_variant_get(r->value, "(u@(ia{sv}av))", &revision, &root);
  gint32 root_id = -1;
  GVariant* children = nullptr;
  g_variant_get(root, "(i@a{sv}@av)", &root_id, nullptr, &children);
  EXPECT_EQ(root_id, 0);
  ASSERT_EQ(g_variant_n_children(children), 2u);
  const char* labels[] = {"Открыть Quillory Чаты", "Выйти"};
  for (gsize i = 0; i < 2; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    EXPECT_EQ(id, static_cast<gint32>(i + 1));
    const gchar* label = nullptr;
    ASSERT_TRUE(g_variant_lookup(props, "label", "&s", &label));
    EXPECT_STREQ(label, labels[i]);
    gboolean enabled = FALSE;
    ASSERT_TRUE(g_variant_lookup(props, "enabled", "b", &enabled));
    EXPECT_TRUE(enabled);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
}

TEST_F(TrayTest, MenuClicksReachTheMenuHandler) {
  SniTrayConfig c = config();
  c.menu.push_back({"off", "Не_доступно", false});
  create(std::move(c));
  // Event takes the item id, the event kind, a data variant and a timestamp.
  auto event = [&](gint32 id, const char* kind) {
    return menu_call("Event", g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u));
  };
  // Id 2 is the second config entry, "quit".
  EXPECT_EQ(event(2, "clicked")->error, "");
  EXPECT_EQ(menu_events_, std::vector<std::string>{"quit"});
  EXPECT_EQ(event(1, "hovered")->error, "");  // not a choice
  EXPECT_EQ(event(3, "clicked")->error, "");  // disabled item
  EXPECT_NE(event(9, "clicked")->error, "");  // no such item
  EXPECT_EQ(menu_events_, std::vector<std::string>{"quit"});
  EXPECT_EQ(event(1, "clicked")->error, "");
  EXPECT_EQ(menu_events_, (std::vector<std::string>{"quit", "open"}));

  // The label escapes the underscore so the host shows it instead of taking a mnemonic.
  auto label = menu_call("GetProperty", g_variant_new("(is)", 3, "label"));
  ASSERT_NE(label->value, nullptr) << label->error;
  gchar* printed = g_variant_print(label->value, FALSE);
  // The single underscore in the label comes back doubled.
  EXPECT_STREQ(printed, "(<'Не__доступно'>,)");
  g_free(printed);
}

// The bus goes away under the program and comes back: the item is served and registered again.
TEST(TrayBusTest, ComesBackWithTheBus) {
  ql::testing::RestartableBus bus;
  // A session bus that retries with the two given intervals, so the tray can reconnect after the
  // bus is stopped.
  auto session = std::make_shared<SessionBus>(
      SessionBusRetry{std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  int clicks = 0;
  SniTrayConfig c;
  c.id = "tray";
  c.tooltip = "Quillory Чаты";
  c.menu = {{"quit", "Выйти", true}};
  c.on_icon_event = [&](const SniIconEvent&) { ++clicks; };
  auto tray = SniTray::create(std::move(c), session);
  ASSERT_TRUE(tray) << tray.error();
  {
    FakeWatcher watcher;
    ASSERT_TRUE(pump_until([&] { return watcher.registered.size() == 1; }));
    // The bus is stopped while the watcher is still in scope, so the watcher is torn down with the
    // bus already gone.
    bus.stop();
  }
  // Leaves time with no bus running before it comes back.
  pump_for(std::chrono::milliseconds(300));
  bus.start();
  FakeWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return !watcher.registered.empty(); }));
  EXPECT_EQ(watcher.registered, std::vector<std::string>{(*tray)->bus_name()});

  // A fresh host connection, because any made before the restart would belong to the stopped bus.
  GDBusConnection* host = ql::testing::private_session_bus();
  EXPECT_EQ(call(host, (*tray)->bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                 "Activate", g_variant_new("(ii)", 0, 0))
                ->error,
            "");
  EXPECT_EQ(clicks, 1);
  g_dbus_connection_close_sync(host, nullptr, nullptr);
  g_object_unref(host);
}

TEST_F(TrayTest, AnImageThatDoesNotFitItsSizeIsLeftUnset) {
  SniTrayConfig c = config();
  // A 4×4 image needs 4·4·4 = 64 bytes. Here it gets 63, so the property is still present but
  // holds an empty array.
  c.icon = TrayIconImage{4, 4, std::vector<std::uint8_t>(4 * 4 * 4 - 1)};
  create(std::move(c));
  GVariant* pixmaps = item_property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  EXPECT_EQ(g_variant_n_children(pixmaps), 0u);
  g_variant_unref(pixmaps);
}

}  // namespace
}  // namespace ql::platform::gio
