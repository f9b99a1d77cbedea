/*
 * Builds page event scripts and evaluates them in the main window, and tracks the window's
 * visibility as the page sees it. report_visibility folds focus into the value, swaps it into the
 * shared flag and sends an event only on change, unless forced; show_main_window brings the window
 * forward and reports through the same path.
 */
#include "app/page_events.h"

#include "app/flags.h"

namespace ql::app {

std::string page_event_script(const std::string& name, const common::Json& payload) {
  return "window.QLAppEvent&&QLAppEvent(" + common::json_quote(name) + "," +
         common::to_json_text(payload) + ")";
}

void send_page_event(const AppHandle& app, const std::string& name, const common::Json& payload) {
  auto main = app->get_webview_window("main");
  if (!main) return;
  (void)main->webview_eval(page_event_script(name, payload));
}

bool is_main_window_visible(const AppHandle& app) {
  auto main = app->get_webview_window("main");
  if (!main) return false;
  auto shown = main->window_is_visible();
  if (!shown || !*shown) return false;
  auto minimized = main->window_is_minimized();
  return !minimized.value_or(false);
}

void report_visibility(const AppHandle& app, bool force) {
  bool value = is_main_window_visible(app);
  if (value) {
    auto main = app->get_webview_window("main");
    value = main && main->window_is_focused().value_or(false);
  }
  // The swap happens even when no event is sent, so the next call compares against the latest
  // value; the first call sees 2, which matches neither 0 nor 1, so it always sends.
  const std::uint8_t previous = visibility_flag().exchange(value ? 1 : 0);
  if (!force && previous == (value ? 1 : 0)) return;
  send_page_event(app, "visible", common::Json{{"visible", value}});
}

void show_main_window(const AppHandle& app) {
  if (auto main = app->get_webview_window("main")) {
    (void)main->window_unminimize();
    (void)main->window_show();
    (void)main->window_set_focus();
  }
  report_visibility(app, false);
}

}  // namespace ql::app
