// Plays a desktop's services on the session bus for the end-to-end tests, and reports on its
// standard output, one JSON object per line, what the program asked of them.
//
//   fake_desktop_services [--watcher] [--notifications <capability,capability,...>]
//                         [--serve-after <ms>]
//
// --watcher        a panel's org.kde.StatusNotifierWatcher: {"registered": "<service>"}
// --notifications  an org.freedesktop.Notifications server advertising the given capabilities:
//                  {"notify": {"app", "icon", "summary", "body", "image", "entry"}}, where
//                  "image" is the "image-data" hint as "<w>x<h>" ("" without one) and "entry"
//                  the "desktop-entry" hint.
// --serve-after    take the names first and serve the objects only this much later, as some
//                  panels do; a call in between hears "unknown object".
// Prints {"ready": true} once every name is owned. Ends on SIGTERM or SIGINT.
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "shell_services/desktop_interfaces.h"

namespace {

using ql::common::Json;

std::vector<std::string> g_capabilities;

void report(const Json& line) {
  std::printf("%s\n", ql::common::to_json_text(line).c_str());
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    report(Json{{"registered", service}});
  } else if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    for (const std::string& c : g_capabilities) g_variant_builder_add(&caps, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr,
                *entry = nullptr;
    GVariant* hints = nullptr;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, nullptr, &icon, &summary, &body, nullptr,
                  &hints, nullptr);
    std::string image;
    gint32 w = 0, h = 0;
    if (g_variant_lookup(hints, "image-data", "(iiibii@ay)", &w, &h, nullptr, nullptr, nullptr,
                         nullptr, nullptr)) {
      image = std::to_string(w) + "x" + std::to_string(h);
    }
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    report(Json{{"notify", Json{{"app", app},
                                {"icon", icon},
                                {"summary", summary},
                                {"body", body},
                                {"image", image},
                                {"entry", entry ? entry : ""}}}});
    g_variant_unref(hints);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> names;
  guint serve_after_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serve-after" && i + 1 < argc) {
      serve_after_ms = static_cast<guint>(std::stoul(argv[++i]));
    } else if (arg == "--watcher") {
      names.push_back("org.kde.StatusNotifierWatcher");
    } else if (arg == "--notifications" && i + 1 < argc) {
      names.push_back("org.freedesktop.Notifications");
      gchar** caps = g_strsplit(argv[++i], ",", -1);
      for (gchar** c = caps; *c != nullptr; ++c) {
        if (**c != '\0') g_capabilities.emplace_back(*c);
      }
      g_strfreev(caps);
    } else {
      std::fprintf(stderr, "usage: %s [--watcher] [--notifications caps] [--serve-after ms]\n",
                   argv[0]);
      return 2;
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  for (const char* name : names) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    if (result != 1) {
      std::fprintf(stderr, "cannot own %s\n", name);
      return 1;
    }
  }
  static GDBusConnection* served = bus;
  auto serve = [](gpointer) -> gboolean {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ql::testing::kDesktopInterfacesXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {}};
    const std::pair<const char*, const char*> objects[] = {
        {"/StatusNotifierWatcher", ql::testing::kWatcherInterface},
        {"/org/freedesktop/Notifications", ql::testing::kNotificationsInterface}};
    for (const auto& [path, interface] : objects) {
      g_dbus_connection_register_object(served, path,
                                        g_dbus_node_info_lookup_interface(node, interface), &vtable,
                                        nullptr, nullptr, nullptr);
    }
    g_dbus_node_info_unref(node);  // each registration holds its interface
    return G_SOURCE_REMOVE;
  };
  if (serve_after_ms == 0) {
    serve(nullptr);
  } else {
    g_timeout_add(serve_after_ms, serve, nullptr);
  }
  report(Json{{"ready", true}});
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto quit = [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  g_object_unref(bus);
  return 0;
}
