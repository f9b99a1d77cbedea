// Desktop notifications over org.freedesktop.Notifications on the session bus.
//
// Threads: create, use and destroy on the main thread. Nothing blocks: the bus connection is
// made asynchronously on the default GLib main context and each notification is an
// asynchronous call. Notifications asked for before the connection is up wait for it and
// then go out in the order asked. Every failure (no bus, no notification server, a refused
// call) drops the notification silently, as the callers want; the next notification tries
// again.
#pragma once

#include <string>

namespace ql::platform::gtk {

// The application name the notification server shows with every notification.
inline constexpr char kNotificationAppName[] = "Quillory Чаты";

class FdoNotifier {
 public:
  FdoNotifier();
  ~FdoNotifier();
  FdoNotifier(const FdoNotifier&) = delete;
  FdoNotifier& operator=(const FdoNotifier&) = delete;

  // Shows a notification with `title` and `body` (plain text; bytes that are not UTF-8 are
  // replaced, since the bus carries only UTF-8).
  void notification_show(const std::string& title, const std::string& body);

  struct State;

 private:
  State* state_;  // freed here, or by a still pending connection attempt once it ends
};

}  // namespace ql::platform::gtk
