// Starting and stopping the one capture session of the process.
//
// `start_capture` runs on a blocking-pool worker; `stop_capture` runs there (inside a start) or
// on the main thread for the stop command. Both may overlap with each other and with frame
// waits; see capture_state.h for the locks they take.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "capture/capture_state.h"
#include "common/ended.h"
#include "platform/desktop/desktop.h"

namespace ql::capture {

// Rejection texts the page sees.
inline constexpr std::string_view kBadId = "bad id";
inline constexpr std::string_view kWindowGone = "Окно закрыто или свёрнуто";

// The monitor at 1-based `position` of a fresh enumeration, or "IndexIsLowerThanOne",
// "NotFound" or "WindowsError(<enumeration error>)".
std::expected<platform::MonitorInfo, std::string> monitor_from_position(platform::Desktop& desktop,
                                                                        std::uint64_t position);

// The settings a start derives from the page's raw numbers.
CaptureFlags capture_flags_for(std::uint32_t fps, std::uint32_t max_w, std::uint32_t max_h);

// Stops whatever runs, then starts a session on `id` ("w:N" or "m:N"). On success the new
// session and its slot are current. A start overtaken by a later stop or start while it was
// being set up stops its own session and rejects with `common::Ended`'s text.
std::expected<void, std::string> start_capture(CaptureState& state, platform::Desktop& desktop,
                                               std::string_view id, std::uint32_t fps,
                                               std::uint32_t max_w, std::uint32_t max_h);

// Ends the current session, if any: its slot is finished (waits end with "ended") before the
// capture thread is stopped and joined. Never fails.
void stop_capture(CaptureState& state);

}  // namespace ql::capture
