// Building and running a shell backend.
//
// `run_app` fills a `ShellBuilder` (services, command handler, start-up routine) and a
// `ShellContext` (what the shell needs of the application manifest), then asks a `ShellBackend`
// to build the application and to run its event loop on the calling (main) thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/page_call.h"
#include "platform/shell/page_channel.h"
#include "platform/shell/shell.h"

namespace ql::platform {

struct ShellBuilder {
  // Single-instance service: called on the main thread of the running copy when another copy
  // starts, with that copy's arguments and working directory.
  std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>
      on_second_instance;
  // Start-at-sign-in service: the arguments the entry starts the program with.
  std::vector<std::string> autostart_args;
  // The one page-command handler; runs on the main thread. False: unknown command.
  std::function<bool(PageCall)> command_handler;
  // Runs once on the main thread when the event loop starts. An error ends the process (101).
  std::function<std::expected<void, std::string>(const AppHandle&)> setup;
};

// What the shell takes of the application manifest, whole, at its build.
struct ShellContext {
  std::string app_id;
  std::string product_name;
  std::string package_version;
  std::optional<IconImage> default_icon;
  // Embedded pages: the decoded file for a path ("/index.html"), or nothing; and every path
  // there is a file for.
  std::function<std::optional<Bytes>(std::string_view path)> asset_get;
  std::vector<std::string> asset_paths;
  // Added in order, at document start, to the top-level document of every page. The shell puts
  // its transport in place of `kPageTransportPlaceholder` (see `page_api_core_script`).
  std::vector<std::string> page_scripts;
  // Page access: nothing when `command` may be called by `caller`, else the refusal text. Main
  // thread, before the arguments are looked at.
  PageChannel::AccessCheck access_check;
};

struct BuildResult {
  AppHandle app;                 // absent for a second start
  bool second_instance = false;  // the running copy got our arguments; exit with 0
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // Initialises the services in order (single instance first) and yields the application.
  virtual std::expected<BuildResult, std::string> app_build(ShellBuilder builder,
                                                            ShellContext context) = 0;
  // Runs the event loop on the calling thread until an exit request; returns its code.
  virtual int app_run(const AppHandle& app) = 0;
};

// The real backend of this build (the build links one file that defines it, such as
// shell_factory_linux.cpp), made from the process's command-line arguments (the program's own
// path first). The error is the text to print when no engine can host the windows. Main thread,
// before any other shell call.
std::expected<std::unique_ptr<ShellBackend>, std::string> make_shell_backend(
    std::vector<std::string> args);

}  // namespace ql::platform
