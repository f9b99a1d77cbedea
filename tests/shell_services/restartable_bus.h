// A session bus that a test can take away and bring back at the same address, as a desktop's
// bus restarts (or dies under the program). DBUS_SESSION_BUS_ADDRESS names it while the object
// lives. Main thread only.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shell_services/test_dirs.h"
#include "support/child_process.h"

namespace ql::test {

class RestartableBus {
 public:
  RestartableBus()
      : address_("unix:path=" + dir_ / "bus"), env_("DBUS_SESSION_BUS_ADDRESS", address_.c_str()) {
    start();
  }
  ~RestartableBus() { stop(); }
  RestartableBus(const RestartableBus&) = delete;
  RestartableBus& operator=(const RestartableBus&) = delete;

  void start() {
    std::filesystem::remove(dir_ / "bus");  // what a killed daemon leaves behind
    daemon_ = std::make_unique<ql::testing::ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    ASSERT_TRUE(ql::testing::eventually([&] { return accepts(); })) << "no bus at " << address_;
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

  TempDir dir_;
  std::string address_;
  ScopedEnv env_;
  std::unique_ptr<ql::testing::ChildProcess> daemon_;
};

}  // namespace ql::test
