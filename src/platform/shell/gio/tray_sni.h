// The tray icon as a StatusNotifierItem (org.kde.StatusNotifierItem) on the session bus, with
// its context menu exported as com.canonical.dbusmenu (DbusMenu).
//
// The item owns the bus name "org.kde.StatusNotifierItem-<pid>-1" and serves the path
// "/StatusNotifierItem"; the menu sits at "/MenuBar". Whenever an
// org.kde.StatusNotifierWatcher is on the bus, now or later (a panel restarted), the item
// registers with it, asking again a few times when the watcher is not ready to hear it yet;
// without any watcher or tray host the item simply waits, and nothing fails. It lives on the
// given `SessionBus`: when the bus goes the item goes with it, and it is exported and registered
// again on each new connection. The tray host draws the icon, shows the tooltip and opens the menu
// itself: on the right button (ContextMenu), and on the left button only when
// `show_menu_on_left_click` (exported as ItemIsMenu) is set.
//
// Host actions become icon events, all reported as released (`kUp`) clicks because the host
// sends one call per finished click: Activate = left, SecondaryActivate = middle,
// ContextMenu = right; the position is what the host reported (screen coordinates, or 0).
//
// Threads: created and destroyed on the main thread; served from the default GLib main
// context, so both handlers run on the main thread, after the host's call was answered.
// One tray per process: the bus name and object path are fixed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/gio/dbus_menu.h"
#include "platform/shell/gio/rgba_image.h"
#include "platform/shell/gio/session_bus.h"

namespace ql::platform::gio {

using TrayIconImage = RgbaImage;

enum class TrayMouseButton { kLeft, kRight, kMiddle };
enum class TrayButtonState { kUp, kDown };

struct SniIconEvent {
  std::string icon_id;
  TrayMouseButton button = TrayMouseButton::kLeft;
  TrayButtonState button_state = TrayButtonState::kUp;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

using SniIconEventHandler = std::function<void(const SniIconEvent&)>;

struct SniTrayConfig {
  std::string id;                     // e.g. "tray"; also the item's Id
  std::optional<TrayIconImage> icon;  // an image that does not fit its size is left unset
  std::string tooltip;                // also the item's Title
  std::vector<MenuItemSpec> menu;     // in menu order
  bool show_menu_on_left_click = false;
  SniIconEventHandler on_icon_event;
  MenuClickHandler on_menu_event;
};

class SniTray {
 public:
  // Errors: texts that are not UTF-8, or the object paths already taken on `session`'s
  // connection. No bus yet is not an error: the item appears when the bus does.
  static std::expected<std::unique_ptr<SniTray>, std::string> create(
      SniTrayConfig config, std::shared_ptr<SessionBus> session);
  ~SniTray();
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  const std::string& bus_name() const;

  struct State;

 private:
  explicit SniTray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// IconPixmap bytes for `icon`: ARGB32 in network byte order (A, R, G, B per pixel), or
// nothing when the image is empty or its byte count does not match its size.
std::optional<std::vector<std::uint8_t>> sni_argb_pixels(const TrayIconImage& icon);

}  // namespace ql::platform::gio
