// Source ids as the page writes them: "w:<window number>" or "m:<1-based monitor position>".
// Shared by thumbnails, capture sessions and sound capture (which maps "w:" to a process).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql::capture {

enum class SourceKind { kWindow, kMonitor };

struct SourceId {
  SourceKind kind = SourceKind::kMonitor;
  std::uint64_t number = 0;
};

// "w:" or "m:" (exact bytes) followed by an unsigned 64-bit decimal with an optional single
// leading "+" and nothing else. Anything else gives nothing.
std::optional<SourceId> parse_source_id(std::string_view text);

std::string window_source_id(std::uint64_t window);
std::string monitor_source_id(std::uint64_t position);

}  // namespace ql::capture
