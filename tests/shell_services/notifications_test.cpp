#include "platform/shell/gtk/notifications_fdo.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell_services/fake_bus.h"
#include "shell_services/glib_test_util.h"

namespace ql::platform::gtk {
namespace {

constexpr char kServerXml[] = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

struct Shown {
  std::string app_name, summary, body;
};

// Plays the desktop's notification server and records what it was asked to show.
class FakeNotificationServer {
 public:
  FakeNotificationServer() : bus_(ql::test::private_session_bus()) {
    node_ = g_dbus_node_info_new_for_xml(kServerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, nullptr, nullptr, &summary, &body,
                        nullptr, nullptr, nullptr);
          static_cast<FakeNotificationServer*>(data)->shown.push_back({app, summary, body});
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        },
        nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                                      node_->interfaces[0], &vtable, this,
                                                      nullptr, nullptr);
    EXPECT_TRUE(ql::test::own_name(bus_, "org.freedesktop.Notifications", &owner_id_));
  }
  ~FakeNotificationServer() {
    g_bus_unown_name(owner_id_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  std::vector<Shown> shown;

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_id_ = 0;
};

TEST(NotificationsTest, WithoutAServerNothingHappens) {
  // A notifier dropped while its connection is still being made cleans up after itself.
  { FdoNotifier gone; gone.notification_show("t", "b"); }

  // No server owns the name: the call fails on the bus and the failure is dropped.
  FdoNotifier notifier;
  notifier.notification_show("Quillory Чаты", "nobody listens");
  ql::test::pump_for(std::chrono::milliseconds(300));
  notifier.notification_show("Quillory Чаты", "still nobody");
}

TEST(NotificationsTest, ReachesTheServerWithTitleAndBody) {
  FakeNotificationServer server;
  FdoNotifier notifier;
  notifier.notification_show("Quillory Чаты работают в трее",
                    "Звонки и сообщения продолжат приходить. Выйти совсем — правой кнопкой по "
                    "значку возле часов.");
  notifier.notification_show("", std::string("bad \xff byte"));
  ASSERT_TRUE(ql::test::pump_until([&] { return server.shown.size() == 2; }));
  EXPECT_EQ(server.shown[0].app_name, "Quillory Чаты");
  EXPECT_EQ(server.shown[0].summary, "Quillory Чаты работают в трее");
  EXPECT_EQ(server.shown[0].body,
            "Звонки и сообщения продолжат приходить. Выйти совсем — правой кнопкой по значку "
            "возле часов.");
  EXPECT_EQ(server.shown[1].summary, "");
  EXPECT_EQ(server.shown[1].body, "bad \xEF\xBF\xBD byte");  // replaced, still delivered

  // Once connected, later notifications go straight out, still in order.
  for (const char* body : {"1", "2", "3"}) notifier.notification_show("n", body);
  ASSERT_TRUE(ql::test::pump_until([&] { return server.shown.size() == 5; }));
  EXPECT_EQ(server.shown[2].body + server.shown[3].body + server.shown[4].body, "123");
}

}  // namespace
}  // namespace ql::platform::gtk
