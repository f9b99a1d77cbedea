#include "platform/shell/gio/session_bus.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "shell_services/glib_test_util.h"
#include "shell_services/restartable_bus.h"

namespace ql::platform::gio {
namespace {

using ql::testing::pump_for;
using ql::testing::pump_until;

constexpr SessionBusRetry kQuickRetry{std::chrono::milliseconds(50),
                                      std::chrono::milliseconds(200)};

bool answers(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Lets callbacks still queued for a test's last connection run before the next test starts.
class SessionBusTest : public ::testing::Test {
 protected:
  ~SessionBusTest() override { pump_for(std::chrono::milliseconds(100)); }
};

TEST_F(SessionBusTest, GoesOnWithoutTheBusAndConnectsAgainWhenItIsBack) {
  ql::testing::RestartableBus bus;
  SessionBus session(kQuickRetry);
  int connected = 0, lost = 0;
  session.subscribe([&](GDBusConnection* c) { c != nullptr ? ++connected : ++lost; });
  ASSERT_TRUE(pump_until([&] { return connected == 1; }));
  EXPECT_EQ(session.status(), SessionBus::Status::kConnected);
  EXPECT_TRUE(answers(session.connection()));

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    bus.stop();
    ASSERT_TRUE(pump_until([&] { return lost > 0; }));
    EXPECT_EQ(session.connection(), nullptr);
    // Several attempts fail meanwhile; each is only a `nullptr` to the subscribers.
    pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(connected, 1 + restart);
    EXPECT_NE(session.status(), SessionBus::Status::kConnected);

    bus.start();
    ASSERT_TRUE(pump_until([&] { return connected == 2 + restart; }));
    EXPECT_EQ(session.status(), SessionBus::Status::kConnected);
    EXPECT_TRUE(answers(session.connection()));
    lost = 0;
  }

  // A late subscriber hears the live connection at once.
  GDBusConnection* heard = nullptr;
  session.subscribe([&](GDBusConnection* c) { heard = c; });
  EXPECT_EQ(heard, session.connection());
}

// GTK and WebKit use GLib's shared session connection, which by default ends the process with
// SIGTERM when the bus goes. Were it not disarmed, this test binary would die here.
TEST_F(SessionBusTest, TheSharedConnectionNoLongerEndsTheProcess) {
  ql::testing::RestartableBus bus;
  GError* error = nullptr;
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(shared, nullptr) << error->message;
  ASSERT_TRUE(g_dbus_connection_get_exit_on_close(shared));
  {
    SessionBus session(kQuickRetry);
    ASSERT_TRUE(pump_until([&] { return !g_dbus_connection_get_exit_on_close(shared); }));
    bus.stop();
    ASSERT_TRUE(pump_until([&] { return g_dbus_connection_is_closed(shared) != FALSE; }));
    pump_for(std::chrono::milliseconds(200));
  }
  g_object_unref(shared);
}

TEST_F(SessionBusTest, WithoutABusAtFirstItKeepsTryingUntilOneComes) {
  std::unique_ptr<ql::testing::RestartableBus> bus =
      std::make_unique<ql::testing::RestartableBus>();
  bus->stop();
  SessionBus session(kQuickRetry);
  int lost = 0, connected = 0;
  session.subscribe([&](GDBusConnection* c) { c == nullptr ? ++lost : ++connected; });
  ASSERT_TRUE(pump_until([&] { return lost >= 3; }));  // 50, 100, 200 ms apart
  EXPECT_EQ(session.connection(), nullptr);
  EXPECT_EQ(connected, 0);
  bus->start();
  ASSERT_TRUE(pump_until([&] { return connected == 1; }));
  EXPECT_TRUE(answers(session.connection()));
}

}  // namespace
}  // namespace ql::platform::gio
