// A session bus of one test's own, so nothing a test leaves on the bus (a name, a queued call, a
// late reply) reaches the next one; a test can also take it away and bring it back at the same
// address, as a desktop's bus restarts (or dies under the program).
//
// It is a dbus-daemon on the tests' configuration (QL_TEST_BUS_CONFIG: nothing can be activated,
// so no notification daemon or tray installed on the machine ever answers), and
// DBUS_SESSION_BUS_ADDRESS names it while the object lives. Declare it before anything in the
// test that connects: on destruction it checks that the test left no connection behind, then
// ends the daemon and gives back the suite's address. Main thread only; it runs the default
// main context while it waits.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell_services/fake_bus.h"
#include "shell_services/glib_test_util.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ql::testing {

// The connections on `bus`'s bus other than `bus` itself.
inline std::vector<std::string> other_connections(GDBusConnection* bus) {
  auto names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "ListNames", nullptr);
  std::vector<std::string> others;
  if (names->value == nullptr) return others;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names->value, "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (name[0] == ':' && std::string(name) != g_dbus_connection_get_unique_name(bus)) {
      others.emplace_back(name);
    }
  }
  g_variant_iter_free(iter);
  return others;
}

class RestartableBus {
 public:
  RestartableBus()
      : address_("unix:path=" + (dir_ / "bus").string()),
        env_("DBUS_SESSION_BUS_ADDRESS", address_.c_str()) {
    start();
  }
  ~RestartableBus() {
    if (daemon_) expect_no_connection_left();
    stop();
  }
  RestartableBus(const RestartableBus&) = delete;
  RestartableBus& operator=(const RestartableBus&) = delete;

  void start() {
    std::filesystem::remove(dir_ / "bus");  // what a killed daemon leaves behind
    // setpriv: the daemon goes with this process even when a test crashes or times out.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "--", "dbus-daemon",
                                 std::string("--config-file=") + QL_TEST_BUS_CONFIG, "--nofork",
                                 "--nopidfile", "--address=" + address_},
        std::vector<std::string>{}, dir_ / "dbus.log");
    ASSERT_TRUE(eventually([&] { return accepts(); })) << "no bus at " << address_;
  }

  // Ends the daemon at once, as a crash would: every connection sees the bus go.
  void stop() {
    if (daemon_) daemon_->end(SIGKILL);
    daemon_.reset();
  }

  const std::string& address() const { return address_; }

 private:
  bool accepts() const {
    GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (probe == nullptr) return false;
    g_dbus_connection_close_sync(probe, nullptr, nullptr);
    g_object_unref(probe);
    return true;
  }

  // A connection that outlives its test would talk to the next test's bus-less world, or keep
  // answering for it; connections close a little after their last reference goes.
  void expect_no_connection_left() {
    GDBusConnection* bus = private_session_bus();
    if (bus == nullptr) return;
    std::vector<std::string> left;
    pump_until([&] { return (left = other_connections(bus)).empty(); }, std::chrono::seconds(5));
    EXPECT_TRUE(left.empty()) << "a connection to the test's bus outlived the test: "
                              << ::testing::PrintToString(left);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  TempDir dir_;
  std::string address_;
  ScopedEnv env_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace ql::testing
