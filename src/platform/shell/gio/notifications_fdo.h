// Desktop notifications over org.freedesktop.Notifications on the session bus.
//
// Every notification carries the program's name, its icon as the "image-data" hint and, when
// the program's desktop entry is installed ("<app_id>.desktop" under applications/ in the XDG
// data folders), the "desktop-entry" hint and the entry's Icon as the application icon. Titles
// are plain text; bodies are plain text too, and are escaped (&, <, >) for a server that
// advertises "body-markup", so that a server which reads markup shows them as written.
//
// Threads: create, use and destroy on the main thread. Nothing blocks: each notification is an
// asynchronous call on `session`'s connection, and the server's capabilities are asked once per
// server. Notifications asked for while the connection or the capabilities are still coming
// wait for them (a few dozen at most) and then go out in the order asked. Every failure (no
// bus, no notification server, a refused call) drops the notification silently, as the callers
// want; the next notification tries again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/shell/gio/rgba_image.h"
#include "platform/shell/gio/session_bus.h"

namespace ql::platform::gio {

// The application name the notification server shows with every notification.
inline constexpr char kNotificationAppName[] = "Quillory Чаты";

struct NotifierIdentity {
  std::string app_id;             // e.g. "com.quillory.chats"; names the desktop entry
  std::optional<RgbaImage> icon;  // sent with every notification; left out when it does not fit
};

class FdoNotifier {
 public:
  FdoNotifier(std::shared_ptr<SessionBus> session, NotifierIdentity identity);
  ~FdoNotifier();
  FdoNotifier(const FdoNotifier&) = delete;
  FdoNotifier& operator=(const FdoNotifier&) = delete;

  // Shows a notification with `title` and `body` (plain text; bytes that are not UTF-8 are
  // replaced, since the bus carries only UTF-8).
  void notification_show(const std::string& title, const std::string& body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// `text` with "&", "<" and ">" written as entities, for a body the server reads as markup.
std::string escape_body_markup(const std::string& text);

// The Icon of the installed desktop entry "<app_id>.desktop", empty when it has none; nothing
// when no such entry is installed (or it is hidden) in $XDG_DATA_HOME or $XDG_DATA_DIRS.
std::optional<std::string> installed_desktop_entry_icon(const std::string& app_id);

}  // namespace ql::platform::gio
