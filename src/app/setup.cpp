/*
 * Runs the start-up steps in order. It registers the shared states, decides from the arguments
 * whether to start hidden, and builds the main web view at the parsed start URL with navigation,
 * new-window, permission and page-crash hooks. It then attaches the window-event handler and
 * finally builds the tray. Every hook holds only a weak handle to the app, so a hook firing after
 * the app is gone does nothing, and navigation is then refused. A bad start URL or a missing icon
 * is fatal; a failed window or tray build is an ordinary error.
 */
#include "app/setup.h"

#include "app/base_url.h"
#include "app/page_recovery.h"
#include "app/policies.h"
#include "app/window_events.h"
#include "common/url.h"

namespace ql::app {

// The version goes after a fixed browser-like string; for example, version "1.2.0" ends the agent
// with "/1.2.0".
std::string main_user_agent(const std::string& version) {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0 QuilloryChatsApp/" +
         version;
}

// Exact comparison: "--hidden=1" or "--HIDDEN" does not count.
bool is_hidden_start(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--hidden") return true;
  }
  return false;
}

namespace {

std::expected<void, SetupError> build_tray(const AppHandle& app,
                                           const std::optional<platform::IconImage>& icon) {
  platform::TrayConfig tray;
  tray.id = "tray";
  tray.menu = {{"open", "Открыть Quillory Чаты", true, std::nullopt},
               {"quit", "Выйти", true, std::nullopt}};
  // No tray is built without an icon, and the fatal kind ends the process.
  if (!icon) return std::unexpected(SetupError{SetupError::Kind::kFatal, "icon"});
  tray.icon = *icon;
  tray.tooltip = "Quillory Чаты";
  // A left click does not open the menu; `on_tray_icon_event` uses the released left click to show
  // the main window.
  tray.show_menu_on_left_click = false;
  // Weak, so the tray's callbacks do not keep the app alive.
  std::weak_ptr<platform::Shell> weak = app;
  tray.on_menu_event = [weak](const std::string& id) {
    if (auto app = weak.lock()) on_tray_menu_event(app, id);
  };
  tray.on_icon_event = [weak](const platform::TrayIconEvent& event) {
    if (auto app = weak.lock()) on_tray_icon_event(app, event);
  };
  auto built = app->tray_build(std::move(tray));
  if (!built) return std::unexpected(SetupError{SetupError::Kind::kError, built.error()});
  return {};
}

}  // namespace

std::expected<void, SetupError> setup_app(const AppHandle& app, const std::string& version,
                                          const std::optional<platform::IconImage>& icon,
                                          const PlatformLayers& layers) {
  register_states(app, layers);
  // Read before the window is built because it sets the window's `visible`.
  const bool hidden = is_hidden_start(app->args());

  auto start = common::url_parse(build_start_url());
  // A start URL that does not parse is fatal, with the parser's text after "url: ".
  if (!start) return std::unexpected(SetupError{SetupError::Kind::kFatal, "url: " + start.error()});

  std::weak_ptr<platform::Shell> weak = app;
  platform::WindowConfig config;
  config.label = "main";
  config.url = start->href;
  config.title = kMainTitle;
  config.inner_width = 1100;
  config.inner_height = 760;
  // The window starts at 1100×760 and cannot shrink below 380×520.
  config.min_inner_size = {{380, 520}};
  config.visible = !hidden;
  config.background = platform::Rgba{5, 11, 24, 255};
  config.browser_args = kMainBrowserArgs;
  config.user_agent = main_user_agent(version);
  config.on_navigation = [weak](const common::Url& url, const platform::NavigationFacts& facts) {
    auto app = weak.lock();
    // With the app gone the navigation is refused (false).
    return app && allow_navigation(app, url, facts);
  };
  config.on_new_window = [weak](const common::Url& url, const platform::NavigationFacts& facts) {
    if (auto app = weak.lock()) on_main_new_window(app, url, facts);
  };
  config.on_permission_request = on_main_permission_request;
  // One recovery object is shared by every call of this hook, so state kept in it lasts across
  // successive page-process losses.
  config.on_page_process_gone = [weak, recovery = std::make_shared<PageRecovery>()] {
    if (auto app = weak.lock()) on_main_page_gone(app, *recovery);
  };
  auto main = app->webview_window_build(std::move(config));
  if (!main) return std::unexpected(SetupError{SetupError::Kind::kError, main.error()});

  (*main)->window_on_event([weak](platform::WindowEvent& event) {
    if (auto app = weak.lock()) on_main_window_event(app, event);
  });

  // The tray comes last, so a tray failure leaves the main window already built.
  return build_tray(app, icon);
}

}  // namespace ql::app
