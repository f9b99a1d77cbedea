#include "platform/shell/chromium/browser_launch_chromium.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/os_error.h"

namespace ql::platform::chromium {

namespace {

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::expected<void, std::string> make_private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(path + ": " + common::os_error_text(errno));
  }
  return {};
}

}  // namespace

std::optional<std::string> find_browser() {
  // The launcher script adds system-wide extensions and flags; the program sets its own.
  if (is_executable("/usr/lib/chromium/chromium")) return std::string("/usr/lib/chromium/chromium");
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string candidate = dir + "/" + name;
      if (is_executable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::vector<std::string> browser_args(const BrowserOptions& options) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.user_data_dir,
      // A private profile on a desktop client: no first-run pages, no default-browser prompt,
      // no background traffic of the browser's own (updates, sync, field trials, safe-browsing
      // lists), no extensions.
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-breakpad",
      "--metrics-recording-only",
      // Popups and target=_blank links never get a window of their own; the program hands
      // them to the system browser.
      "--block-new-web-contents",
      // A browser the program had to end starts again without offering to restore it.
      "--hide-crash-restore-bubble",
      "--disable-session-crashed-bubble",
  };
  if (options.running_as_root) args.emplace_back("--no-sandbox");
  if (options.window_width > 0 && options.window_height > 0) {
    args.push_back("--window-size=" + std::to_string(options.window_width) + "," +
                   std::to_string(options.window_height));
  }
  if (options.extra_args) {
    std::istringstream words(*options.extra_args);
    for (std::string word; words >> word;) args.push_back(word);
  }
  args.push_back("--app=" + options.first_url);
  return args;
}

std::vector<std::string> app_window_args(const std::string& user_data_dir, const std::string& url,
                                         bool running_as_root) {
  std::vector<std::string> args = {"--user-data-dir=" + user_data_dir};
  if (running_as_root) args.emplace_back("--no-sandbox");
  args.push_back("--app=" + url);
  return args;
}

std::expected<std::string, std::string> private_profile_dir(const std::string& app_id) {
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::string(home) + "/.local";
    if (auto made = make_private_dir(base); !made) return std::unexpected(made.error());
    base += "/share";
  } else {
    return std::unexpected(std::string("no home folder for the browser profile"));
  }
  for (const std::string& dir : {base, base + "/" + app_id, base + "/" + app_id + "/chromium"}) {
    if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  }
  const std::string profile = base + "/" + app_id + "/chromium";
  ::chmod(profile.c_str(), 0700);
  return profile;
}

}  // namespace ql::platform::chromium
