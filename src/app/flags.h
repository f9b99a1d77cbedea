// The program's process-wide flags. Each is an atomic byte changed only by atomic exchange.
#pragma once

#include <atomic>
#include <cstdint>

namespace ql::app {

// 2 until the main window's visibility was first computed; afterwards 1 or 0, the value
// computed last (whether or not it was sent).
std::atomic<std::uint8_t>& visibility_flag();
// 1 once the tray notice was shown in this run.
std::atomic<std::uint8_t>& tray_notice_flag();
// 1 while an update run is going.
std::atomic<std::uint8_t>& update_running_flag();

}  // namespace ql::app
