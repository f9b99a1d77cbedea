// The list of what can be shared: every monitor, then every ordinary window of other programs.
// Runs on a blocking-pool worker; never fails (a failed query empties a value or drops an item).
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/desktop/desktop.h"

namespace ql::capture {

// JSON array of source objects (keys in byte order): monitors first, in enumeration order, as
// {"app","h","id":"m:N","kind":"monitor","title":"Экран N","w"}; then windows in stacking
// order, as {"app","h","id":"w:N","kind":"window","min","title","w"}.
common::Json list_sources(platform::Desktop& desktop);

// Whether a window is one that can be shared at all: a live, visible top-level window with a
// readable geometry that is not a tool window. Listing and capture start both ask this.
bool window_can_be_captured(const platform::WindowFacts& facts);

// Whether `text` is empty once Unicode white space is removed from both ends.
bool is_blank_title(std::string_view text);

// The process name shown as "app": every trailing ".exe" removed (case-sensitive).
std::string app_name_of(std::string_view process_name);

}  // namespace ql::capture
