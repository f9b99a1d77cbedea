// Helpers for playing the desktop's side of D-Bus in a test: a private connection to the
// session bus, calls made while the default main context keeps running (the code under test
// answers from it), and exporting a small object.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "shell_services/glib_test_util.h"

namespace ql::testing {

// A connection of its own, so the test's calls leave and enter the bus like a host's would.
inline GDBusConnection* private_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(address, nullptr) << (error ? error->message : "");
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(bus, nullptr) << (error ? error->message : "");
  g_clear_error(&error);
  g_free(address);
  return bus;
}

struct CallResult {
  GVariant* value = nullptr;  // owned; null on error
  std::string error;
  ~CallResult() {
    if (value != nullptr) g_variant_unref(value);
  }
};

// Calls a method and runs the main context until the answer is in.
inline std::unique_ptr<CallResult> call(GDBusConnection* bus, const std::string& dest,
                                        const std::string& path, const std::string& iface,
                                        const std::string& method, GVariant* params) {
  auto result = std::make_unique<CallResult>();
  bool done = false;
  struct Pending {
    CallResult* result;
    bool* done;
  };
  g_dbus_connection_call(
      bus, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        pending->result->value =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
        if (error != nullptr) pending->result->error = error->message;
        g_clear_error(&error);
        *pending->done = true;
        delete pending;
      },
      new Pending{result.get(), &done});
  EXPECT_TRUE(pump_until([&] { return done; })) << method;
  return result;
}

inline bool own_name(GDBusConnection* bus, const char* name, guint* owner_id) {
  bool acquired = false;
  *owner_id = g_bus_own_name_on_connection(
      bus, name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
      nullptr, &acquired, nullptr);
  return pump_until([&] { return acquired; });
}

}  // namespace ql::testing
