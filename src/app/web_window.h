// The in-app window "web" for links the page opens. It has no page access and no policies.
#pragma once

#include <string>

#include "common/url.h"
#include "platform/shell/shell.h"

namespace ql::app {

using platform::AppHandle;

// Thread body: reuses the window "web" (navigate, restore, show, focus) or builds it.
void open_web_window(AppHandle app, common::Url url);
// A new-window request inside "web" loads in "web" itself (http and https only).
void on_web_new_window(const AppHandle& app, const common::Url& url);
// The title follows the page: "<title or host> — <host>".
void on_web_title_changed(const AppHandle& app, const std::string& title);

// "<host> — Quillory Чаты", the title of a new window "web".
std::string initial_web_title(const common::Url& url);

}  // namespace ql::app
