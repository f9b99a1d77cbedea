// The body of `app_msg`: the page's small JSON messages. Main thread.
#pragma once

#include <string>

#include "common/json.h"
#include "platform/shell/shell.h"

namespace ql::app {

using platform::AppHandle;

// The "info" event's payload: eight keys in byte order.
common::Json build_native_info(const AppHandle& app, const std::string& version);

// Reads `msg` as a JSON object and acts on its "t": "info"/"hello", "update", "notify",
// "openUrl", "setting", "callState". Nothing is ever reported back as an error.
void handle_app_msg(const AppHandle& app, const std::string& version, const std::string& msg);

// Thread body: clears always-on-top of `window` after 1.5 s.
void release_always_on_top(std::shared_ptr<platform::WebviewWindow> window);

}  // namespace ql::app
