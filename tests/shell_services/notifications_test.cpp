/*
 * Tests FdoNotifier against a fake org.freedesktop.Notifications server that sits on its own bus
 * connection, records every Notify call as a Shown entry and counts GetCapabilities calls. Each
 * test gets a fresh dbus-daemon from RestartableBus. Notifications are sent, and then the default
 * main context is pumped until the server has seen the expected number of calls. The cases cover:
 * no server at all, title, body and icon contents, body escaping by capability, a server replaced
 * mid-life, the desktop-entry hint, and recovery after the bus dies and returns.
 */
#include "platform/shell/gio/notifications_fdo.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell_services/desktop_interfaces.h"
#include "shell_services/fake_bus.h"
#include "shell_services/glib_test_util.h"
#include "shell_services/restartable_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ql::platform::gio {
namespace {

struct Shown {
  std::string app_name, app_icon, summary, body;
  std::string image;  // "image-data" as "<w>x<h> stride <s> alpha <a> <bits>x<channels> <bytes>"
  std::string desktop_entry;  // "desktop-entry", when given
};

// Returns "" when the hints carry no "image-data" of type (iiibiiay). Otherwise it prints the
// pixel array's size in bytes, not its contents. For identity()'s 2×1 RGBA icon this gives "2x1
// stride 8 alpha 1 8x4 8": each row is 2 pixels × 4 bytes, and there is one row.
std::string describe_image(GVariant* hints) {
  GVariant* image = g_variant_lookup_value(hints, "image-data", G_VARIANT_TYPE("(iiibiiay)"));
  if (image == nullptr) return "";
  gint32 w = 0, h = 0, stride = 0, bits = 0, channels = 0;
  gboolean alpha = FALSE;
  GVariant* data = nullptr;
  // Both the "@ay" output and g_variant_lookup_value hand back new references, which is why data
  // and image are unreffed below.
  g_variant_get(image, "(iiibii@ay)", &w, &h, &stride, &alpha, &bits, &channels, &data);
  const std::string out = std::to_string(w) + "x" + std::to_string(h) + " stride " +
                          std::to_string(stride) + " alpha " + std::to_string(alpha) + " " +
                          std::to_string(bits) + "x" + std::to_string(channels) + " " +
                          std::to_string(g_variant_get_size(data));
  g_variant_unref(data);
  g_variant_unref(image);
  return out;
}

// Plays the desktop's notification server and records what it was asked to show.
class FakeNotificationServer {
 public:
  // The default capabilities hold only "body", so such a server does not read markup. The object
  // is registered before the name is owned, so a call routed to the name always finds the object.
  explicit FakeNotificationServer(std::vector<std::string> capabilities = {"body"})
      : bus_(ql::testing::private_session_bus()), capabilities_(std::move(capabilities)) {
    node_ = g_dbus_node_info_new_for_xml(ql::testing::kDesktopInterfacesXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeNotificationServer*>(data);
          if (g_strcmp0(method, "GetCapabilities") == 0) {
            // Counted so a test can check that the notifier asks a given server once rather than
            // per notification.
            ++self->asked;
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            for (const std::string& c : self->capabilities_)
              g_variant_builder_add(&caps, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
          }
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          GVariant* hints = nullptr;
          // Notify's arguments are app name, replaces id, icon, summary, body, actions, hints and
          // timeout; replaces id, actions and timeout are skipped. The "&s" strings borrow from
          // params, so they are copied into Shown before the callback returns.
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, nullptr, &icon, &summary, &body,
                        nullptr, &hints, nullptr);
          const gchar* entry = nullptr;
          g_variant_lookup(hints, "desktop-entry", "&s", &entry);
          self->shown.push_back(
              {app, icon, summary, body, describe_image(hints), entry ? entry : ""});
          g_variant_unref(hints);
          // The reply carries the notification id that Notify's signature requires.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(
        bus_, "/org/freedesktop/Notifications",
        g_dbus_node_info_lookup_interface(node_, ql::testing::kNotificationsInterface), &vtable,
        this, nullptr, nullptr);
    EXPECT_TRUE(ql::testing::own_name(bus_, "org.freedesktop.Notifications", &owner_id_));
  }
  // Releases the name and the object, then closes and drops the connection. RestartableBus's
  // teardown fails the test if this connection is still on the bus.
  ~FakeNotificationServer() {
    g_bus_unown_name(owner_id_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  std::vector<Shown> shown;
  int asked = 0;  // GetCapabilities calls

 private:
  GDBusConnection* bus_;
  std::vector<std::string> capabilities_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_id_ = 0;
};

constexpr char kAppId[] = "com.quillory.chats";

// The pixel bytes are RGBA: 2 pixels × 4 channels = 8 bytes.
NotifierIdentity identity() {
  // A 2×1 icon: opaque red, then half-transparent blue.
  return {kAppId, RgbaImage{2, 1, {0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x80}}};
}

// Each test on a bus of its own: a call left waiting by one test never reaches the next one's
// server.
class NotificationsTest : public ::testing::Test {
 protected:
  // Declared before session_, so the test's bus exists and DBUS_SESSION_BUS_ADDRESS points at it
  // before SessionBus connects. It is also destroyed last, after every connection made in the
  // test.
  ql::testing::RestartableBus bus_;
  std::shared_ptr<SessionBus> session_ = std::make_shared<SessionBus>();
};

TEST_F(NotificationsTest, WithoutAServerNothingHappens) {
  // A notifier dropped while its connection is still being made cleans up after itself.
  {
    FdoNotifier gone(session_, identity());
    gone.notification_show("t", "b");
  }

  // No server owns the name: the call fails on the bus and the failure is dropped.
  FdoNotifier notifier(session_, identity());
  notifier.notification_show("Quillory Чаты", "nobody listens");
  ql::testing::pump_for(std::chrono::milliseconds(300));
  notifier.notification_show("Quillory Чаты", "still nobody");
  ql::testing::pump_for(std::chrono::milliseconds(100));
}

TEST_F(NotificationsTest, ReachesTheServerWithTitleBodyAndIcon) {
  // Both notifications are sent before any pumping, so they are queued while the connection is
  // still being made. They must still arrive in order.
  FakeNotificationServer server;
  FdoNotifier notifier(session_, identity());
  notifier.notification_show(
      "Quillory Чаты работают в трее",
      "Звонки и сообщения продолжат приходить. Выйти совсем — правой кнопкой по "
      "значку возле часов.");
  // An empty title and an invalid UTF-8 byte. On arrival the byte is the three-byte U+FFFD
  // replacement, EF BF BD.
  notifier.notification_show("", std::string("bad \xff byte"));
  ASSERT_TRUE(ql::testing::pump_until([&] { return server.shown.size() == 2; }));
  EXPECT_EQ(server.shown[0].app_name, "Quillory Чаты");
  EXPECT_EQ(server.shown[0].summary, "Quillory Чаты работают в трее");
  EXPECT_EQ(server.shown[0].body,
            "Звонки и сообщения продолжат приходить. Выйти совсем — правой кнопкой по значку "
            "возле часов.");
  EXPECT_EQ(server.shown[0].image, "2x1 stride 8 alpha 1 8x4 8");
  EXPECT_EQ(server.shown[1].summary, "");
  EXPECT_EQ(server.shown[1].body, "bad \xEF\xBF\xBD byte");  // replaced, still delivered

  // Once connected, later notifications go straight out, still in order, and the server's
  // capabilities were asked once.
  for (const char* body : {"1", "2", "3"}) notifier.notification_show("n", body);
  ASSERT_TRUE(ql::testing::pump_until([&] { return server.shown.size() == 5; }));
  EXPECT_EQ(server.shown[2].body + server.shown[3].body + server.shown[4].body, "123");
  EXPECT_EQ(server.asked, 1);
}

// A server that reads markup gets the body escaped, so "<b && c>" is text, not a tag; one that
// does not gets it as it is. The title is never markup.
TEST_F(NotificationsTest, BodyIsEscapedOnlyForAServerThatReadsMarkup) {
  // Mixes comparison operators, a real tag and an existing entity. With markup, "&amp;" becomes
  // "&amp;amp;", so existing entities are escaped again, not passed through.
  const std::string body = "if (a<b && c>d) <a href=\"https://x.test\">x</a> &amp;";
  struct Case {
    std::vector<std::string> capabilities;
    std::string expected_body;
  };
  const Case cases[] = {
      {{"body", "body-markup", "actions"},
       "if (a&lt;b &amp;&amp; c&gt;d) &lt;a href=\"https://x.test\"&gt;x&lt;/a&gt; &amp;amp;"},
      {{"body", "actions"}, body},
      {{}, body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_body);
    // A new server and notifier for each case, destroyed at the end of the iteration, so each
    // case's capabilities are asked afresh.
    FakeNotificationServer server(c.capabilities);
    FdoNotifier notifier(session_, identity());
    notifier.notification_show("a<b & c", body);
    ASSERT_TRUE(ql::testing::pump_until([&] { return server.shown.size() == 1; }));
    EXPECT_EQ(server.shown[0].body, c.expected_body);
    EXPECT_EQ(server.shown[0].summary, "a<b & c");
  }
}

TEST_F(NotificationsTest, AnotherServerIsAskedAgain) {
  // One notifier outlives the first server, so it must notice the second server and query its
  // capabilities.
  FdoNotifier notifier(session_, identity());
  {
    FakeNotificationServer plain({"body"});
    notifier.notification_show("t", "<1>");
    ASSERT_TRUE(ql::testing::pump_until([&] { return plain.shown.size() == 1; }));
    EXPECT_EQ(plain.shown[0].body, "<1>");
  }
  FakeNotificationServer markup({"body", "body-markup"});
  // A notification sent before the notifier has picked up the new server can be lost. The check
  // therefore sends again about every 20 ms until one lands, then looks at the latest one.
  ASSERT_TRUE(ql::testing::pump_until([&] {
    notifier.notification_show("t", "<2>");
    ql::testing::pump_for(std::chrono::milliseconds(20));
    return !markup.shown.empty();
  }));
  EXPECT_EQ(markup.shown.back().body, "&lt;2&gt;");
}

TEST_F(NotificationsTest, InstalledDesktopEntryNamesTheSender) {
  ql::testing::TempDir data;
  ql::testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().c_str());
  // XDG_DATA_DIRS points at a directory that does not exist, so only the temporary XDG_DATA_HOME
  // can supply desktop entries.
  ql::testing::ScopedEnv data_dirs("XDG_DATA_DIRS", (data / "none").c_str());
  FakeNotificationServer server;
  {
    FdoNotifier notifier(session_, identity());
    notifier.notification_show("t", "not installed");
    ASSERT_TRUE(ql::testing::pump_until([&] { return server.shown.size() == 1; }));
    EXPECT_EQ(server.shown[0].app_icon, "");
    EXPECT_EQ(server.shown[0].desktop_entry, "");
  }
  // The entry file is named after kAppId and names an icon. A new notifier is made only after the
  // file exists.
  std::filesystem::create_directories(data / "applications");
  std::ofstream(data / "applications/com.quillory.chats.desktop")
      << "[Desktop Entry]\nType=Application\nName=Quillory Чаты\nIcon=com.quillory.chats\n"
         "Exec=quillory-chats\n";
  FdoNotifier notifier(session_, identity());
  notifier.notification_show("t", "installed");
  ASSERT_TRUE(ql::testing::pump_until([&] { return server.shown.size() == 2; }));
  EXPECT_EQ(server.shown[1].app_icon, "com.quillory.chats");
  EXPECT_EQ(server.shown[1].desktop_entry, "com.quillory.chats");
  // The image-data hint is still sent alongside the icon name.
  EXPECT_EQ(server.shown[1].image, "2x1 stride 8 alpha 1 8x4 8");
}

TEST(NotificationsBusTest, WorksAgainAfterTheBusComesBack) {
  ql::testing::RestartableBus bus;
  // A quick retry schedule, 50 ms rising to 200 ms, so reconnection happens well within
  // pump_until's timeout.
  auto session = std::make_shared<SessionBus>(
      SessionBusRetry{std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  FdoNotifier notifier(session, identity());
  {
    FakeNotificationServer server;
    notifier.notification_show("t", "before");
    ASSERT_TRUE(ql::testing::pump_until([&] { return server.shown.size() == 1; }));
    // The first server's destructor runs after the daemon is killed, so it must cope with a dead
    // connection.
    bus.stop();
    notifier.notification_show("t", "while the bus is away");  // dropped, quietly
    ql::testing::pump_for(std::chrono::milliseconds(300));
  }
  bus.start();
  FakeNotificationServer server;
  // The test waits for the SessionBus to reconnect before sending, since notifications sent
  // without a bus are dropped.
  ASSERT_TRUE(
      ql::testing::pump_until([&] { return session->status() == SessionBus::Status::kConnected; }));
  notifier.notification_show("t", "after");
  ASSERT_TRUE(ql::testing::pump_until([&] { return !server.shown.empty(); }));
  EXPECT_EQ(server.shown[0].body, "after");
}

}  // namespace
}  // namespace ql::platform::gio
