// Monitor and window queries shared by the desktop object and the capture threads. Each runs
// on the caller's thread with the caller's connection.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/x11/connection_x11.h"

namespace ql::platform::x11 {

// RandR 1.5 monitors in server order; the whole screen as one monitor without RandR.
std::expected<std::vector<MonitorInfo>, std::string> query_monitors(Connection& c);

// The monitor name inside an EDID block (descriptor 0xFC), or empty.
std::string edid_monitor_name(const unsigned char* edid, std::size_t size);

std::vector<WindowHandle> query_top_level_windows(Connection& c);
WindowFacts query_window_facts(Connection& c, WindowHandle handle);

// The executable base name of process `pid`, or empty.
std::string process_name_of(std::uint32_t pid);

}  // namespace ql::platform::x11
