// One update run: version check, download, verification and installer start, reported to the
// page as "update" events.
//
// Threads: `start_update_thread` is called on the main thread (page message "update"); it starts
// one detached update thread that runs `update_thread`. Everything else runs on that thread and
// blocks it. The only shared state is the update-running flag, changed only by exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "platform/system/system.h"
#include "update/http_client.h"

namespace ql::update {

// Hooks that tests replace so that no test waits on a real clock. The defaults are the real ones.
struct UpdateSeams {
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> system_now = [] {
    return std::chrono::system_clock::now();
  };
  // The pauses before (0.9 s) and after (1.5 s) the installer start.
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep on the update thread
  HttpSettings http;
};

struct UpdateContext {
  // Delivers an `UpdateStatus` as the page event "update" (the shell's send_page_event). Called
  // on the update thread; its failures are the shell's business.
  std::function<void(const common::Json&)> send_update_status;
  // Asks the application to exit with the given code. Called on the update thread.
  std::function<void(int)> app_exit;
  std::string base_url;         // as base_url() returned it, used unaltered
  std::string current_version;  // the package version as text, e.g. "1.0.18"
  std::string user_agent;       // sent with both requests, e.g. "quillory-chats/1.0.18"
  // The process-wide update-running flag: 1 while a run is going. Must outlive the thread.
  std::atomic<std::uint8_t>* running = nullptr;
  // The private download folder and the installer start. A run without one fails before it
  // writes anything.
  std::shared_ptr<platform::System> system;
  UpdateSeams seams;
};

// Exchanges the update-running flag with 1; when it was 0, starts a detached update thread that
// runs `update_thread(context)` and returns true. When a run is going, does nothing and returns
// false. A failure to start the thread throws std::system_error (fatal for the program).
bool start_update_thread(UpdateContext context);

// The update thread's body: `run_update`, the "error" event for a failure text, then the flag
// back to 0 (after the event has been handed over).
void update_thread(UpdateContext context);

// The run itself. Sends every event except "error"; returns the failure text instead.
std::expected<void, std::string> run_update(const UpdateContext& context);

}  // namespace ql::update
