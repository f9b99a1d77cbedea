// The desktop's side of the D-Bus interfaces the program calls, as the tests' fakes serve them:
// a panel's StatusNotifierWatcher and a notification server. One node holds both; take the
// interface by name (g_dbus_node_info_lookup_interface).
#pragma once

namespace ql::testing {

inline constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kNotificationsInterface[] = "org.freedesktop.Notifications";

inline constexpr char kDesktopInterfacesXml[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)xml";

}  // namespace ql::testing
