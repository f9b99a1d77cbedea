// Native-to-page events and the main window's visibility as the page sees it.
//
// `send_page_event` may be called from any thread: it only hands a script to the event loop.
// The other three run on the main thread, from handlers.
#pragma once

#include <string>

#include "common/json.h"
#include "platform/shell/shell.h"

namespace ql::app {

using platform::AppHandle;

// "window.QLAppEvent&&QLAppEvent(" + JSON name + "," + JSON payload + ")".
std::string page_event_script(const std::string& name, const common::Json& payload);

// Evaluates the event script in the window "main"; lost when there is no such window.
void send_page_event(const AppHandle& app, const std::string& name, const common::Json& payload);
// Shown and not minimised (a failed minimised query counts as not minimised).
bool is_main_window_visible(const AppHandle& app);
// Sends "visible" when the value (visible and focused) changed, or always when `force`.
void report_visibility(const AppHandle& app, bool force);
// Restores, shows and focuses the window "main", then reports visibility.
void show_main_window(const AppHandle& app);

}  // namespace ql::app
