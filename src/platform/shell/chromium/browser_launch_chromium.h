// How the program starts its browser: which executable, which profile folder, which arguments.
//
// Plain functions; any thread. The profile folder is the program's own (never the user's browser
// profile): `$XDG_DATA_HOME/<app id>/chromium`, created with mode 0700.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/chromium/devtools_pipe_chromium.h"

namespace ql::platform::chromium {

struct BrowserOptions {
  std::string user_data_dir;
  // The app window's first page: a data: URL shown while the program sets the window up.
  std::string first_url;
  // Extra arguments for the web-view runtime, one text split on blanks, taken as given.
  std::optional<std::string> extra_args;
  int window_width = 0, window_height = 0;  // 0: the browser's choice
  bool running_as_root = false;             // the browser's sandbox cannot run as root
};

// The browser executable: Debian's binary behind its launcher script, else `chromium` or
// `chromium-browser` on PATH. Nothing when none is installed.
std::optional<std::string> find_browser();

// The argument list for `options` (program name not included).
std::vector<std::string> browser_args(const BrowserOptions& options);

// The arguments that ask the browser already running on `user_data_dir` for one more app window
// showing `url` (the process started with them hands them over and ends).
std::vector<std::string> app_window_args(const std::string& user_data_dir, const std::string& url,
                                         bool running_as_root);

// The program's private profile folder for `app_id`, created when missing.
std::expected<std::string, std::string> private_profile_dir(const std::string& app_id);

}  // namespace ql::platform::chromium
