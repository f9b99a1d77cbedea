/*
 * Turns main-window, tray and second-start events into actions on the main window. Closing hides
 * the window instead of ending the app, while a tray click, the tray's "open" item or a second
 * start shows it again; "quit" exits.
 */
#include "app/window_events.h"

#include "app/flags.h"
#include "app/page_events.h"

namespace ql::app {

void on_main_window_event(const AppHandle& app, platform::WindowEvent& event) {
  using Kind = platform::WindowEventKind;
  switch (event.kind) {
    case Kind::kResized:
    case Kind::kFocusChanged:
      // Both kinds make the same `report_visibility` call, then stop.
      report_visibility(app, false);
      return;
    case Kind::kCloseRequested:
      // The close is cancelled only when the event carries a canceller; the window is hidden
      // either way.
      if (event.prevent_close) event.prevent_close();
      if (auto main = app->get_webview_window("main")) (void)main->window_hide();
      report_visibility(app, false);
      // The flag is swapped to 1, and only the call that found 0 shows the notice, so it appears
      // once while the flag stays set.
      if (tray_notice_flag().exchange(1) == 0) {
        (void)app->notification_show(kTrayNoticeTitle, kTrayNoticeBody);
      }
      return;
    default:
      return;
  }
}

void on_tray_icon_event(const AppHandle& app, const platform::TrayIconEvent& event) {
  // Other event kinds, other buttons and the press half of a click are ignored.
  if (event.kind == platform::TrayEventKind::kClick &&
      event.button == platform::MouseButton::kLeft && event.state == platform::ButtonState::kUp) {
    show_main_window(app);
  }
}

void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
  // Unknown item ids do nothing.
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    app->app_exit(0);
  }
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

}  // namespace ql::app
