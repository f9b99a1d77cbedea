// The web-view shell as the program sees it: windows with web views, the event loop, the tray,
// the desktop services, registered shared state and the page-command channel.
//
// Threads. The shell owns one main thread that runs its event loop; every window, tray, menu,
// second-start and page-command callback runs there. Methods of `Shell` and `WebviewWindow` may be
// called from any thread: called on the main thread they act at once; called elsewhere they post
// the work to the main thread and, where they return an answer, wait for it. A window query made
// from a handler that runs on the main thread never waits on itself.
//
// Ownership. The backend owns its windows and tray for the life of the process; the program holds
// `std::shared_ptr` handles that stay valid (operations on a window that is gone fail softly).
// `Shell` itself lives until the process ends.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/url.h"
#include "platform/shell/page_call.h"

namespace ql::platform {

// An RGBA picture: four bytes per pixel (red, green, blue, alpha), rows top to bottom.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class WindowEventKind { kResized, kMoved, kFocusChanged, kCloseRequested, kDestroyed, kOther };

// A close request can be cancelled by its handler; the other events only inform.
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kOther;
  bool focused = false;  // for kFocusChanged
  // For kCloseRequested: call to keep the window (`prevent_close`).
  std::function<void()> prevent_close;
};

enum class PermissionKind {
  kUnknown,
  kMicrophone,
  kCamera,
  kGeolocation,
  kNotifications,
  kOtherSensors,
  kClipboardRead,
  kMultipleAutomaticDownloads,
  kFileReadWrite,
  kAutoplay,
  kLocalFonts,
  kMidiSysex,
  kWindowManagement,
  kOther
};
enum class PermissionAnswer { kDefault, kAllow };

enum class AttentionKind { kCritical, kInformational };

// What the engine tells of a navigation or new-window request besides its address.
struct NavigationFacts {
  // The user's click or key press in the page started it.
  bool user_gesture = false;
  // A frame inside the page may have made it: the engine says so, or cannot tell.
  bool maybe_frame = false;
};

// What the program sets when it builds a window with a web view. Handlers run on the main thread.
struct WindowConfig {
  std::string label;
  std::string url;  // an external web address, already parsed and serialised
  std::string title;
  double inner_width = 800, inner_height = 600;
  std::optional<std::pair<double, double>> min_inner_size;
  bool visible = true;
  std::optional<Rgba> background;  // window and web view
  // Extra arguments for the web-view runtime, in a browser's command-line words. An engine
  // without a command line carries over those it has a switch for and ignores the rest.
  std::optional<std::string> browser_args;
  std::optional<std::string> user_agent;
  // Every navigation of the top-level page, the first included: true lets it happen. A backend
  // may ask only once it knows the navigation is the page's own (for http and https in
  // WebKitGTK: when the response arrives); one that cannot tell asks for frames too and says so
  // (WebKitGTK for every other address).
  std::function<bool(const common::Url&, const NavigationFacts&)> on_navigation;
  // A request for a new window, by the page or a frame in it; the web view never opens one by
  // itself.
  std::function<void(const common::Url&, const NavigationFacts&)> on_new_window;
  // Also decides the window's web settings: clipboard reading, media capture and autoplay with
  // sound are switched on only where it allows them; without a hook the engine's defaults hold.
  std::function<PermissionAnswer(PermissionKind)> on_permission_request;
  // The page's document title changed.
  std::function<void(const std::string&)> on_document_title;
  // The process that ran the page ended without being asked to (it crashed, the system ended
  // it, it ran out of memory): the web view shows nothing until it is navigated again.
  std::function<void()> on_page_process_gone;
};

class WebviewWindow {
 public:
  virtual ~WebviewWindow() = default;

  virtual const std::string& label() const = 0;

  // Web view. `webview_eval` hands the script to the event loop and returns without waiting.
  virtual std::expected<void, std::string> webview_eval(std::string script) = 0;
  virtual std::expected<void, std::string> webview_navigate(const common::Url& url) = 0;
  virtual std::expected<std::string, std::string> webview_current_url() = 0;

  // Window. Queries answer from the main thread; failures are errors, never crashes.
  virtual std::expected<bool, std::string> window_is_visible() = 0;
  virtual std::expected<bool, std::string> window_is_minimized() = 0;
  virtual std::expected<bool, std::string> window_is_focused() = 0;
  virtual std::expected<void, std::string> window_unminimize() = 0;
  virtual std::expected<void, std::string> window_show() = 0;
  virtual std::expected<void, std::string> window_hide() = 0;
  virtual std::expected<void, std::string> window_set_focus() = 0;
  virtual std::expected<void, std::string> window_set_title(std::string title) = 0;
  virtual std::expected<void, std::string> window_set_always_on_top(bool on_top) = 0;
  virtual std::expected<void, std::string> window_request_attention(AttentionKind kind) = 0;

  // Attaches the window-event handler (one; a later one replaces it). Runs on the main thread.
  virtual void window_on_event(std::function<void(WindowEvent&)> handler) = 0;
};

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kUp, kDown };
enum class TrayEventKind { kClick, kDoubleClick, kEnter, kMove, kLeave };

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::kClick;
  MouseButton button = MouseButton::kLeft;
  ButtonState state = ButtonState::kUp;
  std::string id;
  std::int32_t x = 0, y = 0;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct TrayConfig {
  std::string id;
  std::optional<IconImage> icon;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool show_menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
};

// The running application (`app_handle`). Shared by every handler and every thread the program
// starts.
class Shell : public std::enable_shared_from_this<Shell> {
 public:
  virtual ~Shell() = default;

  // Windows.
  virtual std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) = 0;
  virtual std::expected<std::shared_ptr<WebviewWindow>, std::string> webview_window_build(
      WindowConfig config) = 0;

  // Tray.
  virtual std::expected<std::shared_ptr<TrayIcon>, std::string> tray_build(TrayConfig config) = 0;

  // Services. Failures are values; the program mostly ignores them.
  virtual std::expected<void, std::string> notification_show(std::string title,
                                                             std::string body) = 0;
  virtual std::expected<bool, std::string> autostart_is_enabled() = 0;
  virtual std::expected<void, std::string> autostart_enable() = 0;
  virtual std::expected<void, std::string> autostart_disable() = 0;
  virtual std::expected<void, std::string> open_with_system(std::string url) = 0;

  // Asks the event loop to stop; the process then ends with `code`. Any thread.
  virtual void app_exit(int code) = 0;

  // Runs `task` on the main thread: at once when already there, else posted.
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;

  // The command-line arguments of this process (the program's own path first).
  virtual const std::vector<std::string>& args() const = 0;
  // The package version of the application manifest as text ("1.0.18").
  virtual const std::string& package_version() const = 0;

  // Registered shared state, one entry per type, kept until the process ends. A second
  // registration of a type keeps the first and returns false. Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard g(states_lock_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard g(states_lock_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex states_lock_;  // Guards states_.
  std::map<std::type_index, std::any> states_;
};

using AppHandle = std::shared_ptr<Shell>;

}  // namespace ql::platform
