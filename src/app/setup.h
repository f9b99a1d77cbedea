// The start-up routine: shared states, the window "main" and the tray. Main thread, once.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app/layers.h"
#include "platform/shell/shell.h"

namespace ql::app {

using platform::AppHandle;

// How the start-up ended when it did not succeed: a fatal stop writes `message` to standard
// error and ends the process with 101 at once; an error goes back to the shell, which reports
// it as a failed setup (also 101).
struct SetupError {
  enum class Kind { kFatal, kError };
  Kind kind;
  std::string message;
};

inline constexpr const char* kMainTitle = "Quillory Чаты";
inline constexpr const char* kMainBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows";

// The main web view's user agent for the package version `version`.
std::string main_user_agent(const std::string& version);
// True when any argument, the program's path included, is exactly "--hidden".
bool is_hidden_start(const std::vector<std::string>& args);

// Registers the shared states, builds the window "main" at the start URL (shown unless hidden)
// and the tray icon with its menu. `version` and `icon` come from the application manifest.
std::expected<void, SetupError> setup_app(const AppHandle& app, const std::string& version,
                                          const std::optional<platform::IconImage>& icon,
                                          const PlatformLayers& layers = {});

// Registers the shared states: the page commands' and the system-opener gate (a second
// registration keeps the first).
void register_states(const AppHandle& app, const PlatformLayers& layers);

}  // namespace ql::app
