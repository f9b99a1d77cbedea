/*
 * Converts between source id text and its kind and number; formatting writes plain decimal, which
 * the parser reads back.
 */
#include "capture/source_id.h"

#include "common/decimal.h"

namespace ql::capture {

std::optional<SourceId> parse_source_id(std::string_view text) {
  // The kind letter is case-sensitive: "W:1" is refused.
  if (text.size() < 2 || text[1] != ':') return std::nullopt;
  SourceKind kind;
  if (text[0] == 'w') {
    kind = SourceKind::kWindow;
  } else if (text[0] == 'm') {
    kind = SourceKind::kMonitor;
  } else {
    return std::nullopt;
  }
  // So "m:" alone gives nothing.
  auto number = common::parse_u64_decimal(text.substr(2));
  if (!number) return std::nullopt;
  return SourceId{kind, *number};
}

std::string window_source_id(std::uint64_t window) { return "w:" + std::to_string(window); }
std::string monitor_source_id(std::uint64_t position) { return "m:" + std::to_string(position); }

}  // namespace ql::capture
