// The main window's navigation, new-window and permission policies. Hooks run on the main thread.
#pragma once

#include <string_view>

#include "common/url.h"
#include "platform/shell/shell.h"

namespace ql::app {

using platform::AppHandle;

// True keeps the navigation in the main window. Foreign URLs go to the system handler as far as
// the `SystemOpenerGate` admits them (`facts`); the maker's site root sends the main window back
// to the start page.
bool allow_navigation(const AppHandle& app, const common::Url& url,
                      const platform::NavigationFacts& facts);
// A new-window request of the main page opens with the system handler as far as the gate admits
// it; no window opens.
void on_main_new_window(const AppHandle& app, const common::Url& url,
                        const platform::NavigationFacts& facts);
// Media, notifications, clipboard reading and autoplay are granted; the rest keeps the web
// view's own handling.
platform::PermissionAnswer on_main_permission_request(platform::PermissionKind kind);
// Thread body: navigates the main window to the start URL.
void navigate_main_window(AppHandle app);

// Schemes the system handler may be asked to open; anything else from a page is dropped.
bool may_open_with_system(const common::Url& url);
// Opens `url` with the system handler when its scheme allows and the app's `SystemOpenerGate`
// admits it (nothing opens without a registered gate); failures are ignored.
void open_externally(const AppHandle& app, const common::Url& url,
                     const platform::NavigationFacts& facts);

}  // namespace ql::app
