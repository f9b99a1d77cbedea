// Desktop notifications over org.freedesktop.Notifications on the session bus.
//
// Thread: the main thread. Nothing blocks: the bus connection and the call are both made
// asynchronously on the default GLib main context, and every failure (no bus, no
// notification server, a rejected call) is dropped, as the callers want.
#pragma once

#include <string>

namespace ql::platform::gtk {

// The application name the notification server shows with every notification.
inline constexpr char kNotificationAppName[] = "Quillory Чаты";

// Shows a notification with `title` and `body` (plain text, as the server renders it).
void notification_show(const std::string& title, const std::string& body);

}  // namespace ql::platform::gtk
