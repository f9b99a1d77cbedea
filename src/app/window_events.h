// Handlers of the main window, the tray icon, the tray menu and a second start.
// All run on the main thread, called by the event loop.
#pragma once

#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace ql::app {

using platform::AppHandle;

inline constexpr const char* kTrayNoticeTitle = "Quillory Чаты работают в трее";
inline constexpr const char* kTrayNoticeBody =
    "Звонки и сообщения продолжат приходить. Выйти совсем — правой кнопкой по значку возле часов.";

// Close turns into hide (with one tray notice per run); resize and focus report visibility.
void on_main_window_event(const AppHandle& app, platform::WindowEvent& event);
// A released left click shows the main window; everything else does nothing.
void on_tray_icon_event(const AppHandle& app, const platform::TrayIconEvent& event);
// "open" shows the main window, "quit" exits with 0.
void on_tray_menu_event(const AppHandle& app, const std::string& item_id);
// Ignores the other copy's arguments and shows the main window.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace ql::app
