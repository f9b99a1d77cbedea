// The buses the tests start answer only for what a test itself puts on them: a notification
// daemon or a tray installed on the machine must never be started by a test.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_services/fake_bus.h"
#include "shell_services/restartable_bus.h"

namespace ql::testing {
namespace {

void expect_nothing_activatable(const char* which) {
  SCOPED_TRACE(which);
  GDBusConnection* bus = private_session_bus();
  ASSERT_NE(bus, nullptr);
  auto names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "ListActivatableNames", nullptr);
  ASSERT_NE(names->value, nullptr) << names->error;
  gchar* printed = g_variant_print(names->value, FALSE);
  EXPECT_STREQ(printed, "(['org.freedesktop.DBus'],)");
  g_free(printed);

  // A call to a name nobody owns fails at once instead of waiting for a server to start.
  auto notify = call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     "org.freedesktop.Notifications", "GetServerInformation", nullptr);
  EXPECT_EQ(notify->value, nullptr);
  EXPECT_NE(notify->error.find("ServiceUnknown"), std::string::npos) << notify->error;
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

TEST(TestBus, NothingCanBeActivated) {
  expect_nothing_activatable("the suite's bus");
  RestartableBus own;
  expect_nothing_activatable("a test's own bus");
}

}  // namespace
}  // namespace ql::testing
