/*
 * Builds the share-picker list from the platform desktop: monitors numbered from 1 in enumeration
 * order, then top-level windows that pass the capture test and the listing filters.
 * window_can_be_captured is also used by session start, so listing and starting agree on which
 * windows qualify.
 */
#include "capture/sources.h"

#include <cstdint>

#include "capture/source_id.h"
#include "common/int_range.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ql::capture {
namespace {

// Shell parts of other systems that show up as windows but are never worth sharing.
bool is_excluded_process(std::string_view process_name, std::string_view title) {
  // Process names compare without regard to ASCII case, titles exactly; the frame host is hidden
  // only for a window titled "Settings".
  if (common::equals_ascii_nocase(process_name, "TextInputHost.exe")) return true;
  return common::equals_ascii_nocase(process_name, "ApplicationFrameHost.exe") &&
         title == "Settings";
}

}  // namespace

bool window_can_be_captured(const platform::WindowFacts& facts) {
  return facts.exists && facts.is_visible && facts.has_client_rect && !facts.is_child &&
         !facts.is_tool;
}

bool is_blank_title(std::string_view text) {
  return common::trim_unicode_white_space(text).empty();
}

// Example: "app.exe.exe" becomes "app", while "app.EXE" stays as it is.
std::string app_name_of(std::string_view process_name) {
  while (process_name.ends_with(".exe")) process_name.remove_suffix(4);
  return std::string(process_name);
}

common::Json list_sources(platform::Desktop& desktop) {
  const std::uint32_t own_pid = desktop.own_process_id();
  common::Json out = common::Json::array();

  // A failed enumeration lists no monitors; windows still follow.
  if (auto monitors = desktop.monitors()) {
    // Counted from 1 so ids match monitor_from_position's positions.
    std::uint64_t n = 0;
    for (const auto& monitor : *monitors) {
      ++n;
      out.push_back({{"app", monitor.friendly_name},
                     {"h", monitor.mode_h},
                     {"id", monitor_source_id(n)},
                     {"kind", "monitor"},
                     {"title", "Экран " + std::to_string(n)},
                     {"w", monitor.mode_w}});
    }
  }

  for (platform::WindowHandle window : desktop.top_level_windows()) {
    const platform::WindowFacts facts = desktop.window_facts(window);
    if (!window_can_be_captured(facts)) continue;
    if (is_blank_title(facts.title)) continue;
    // A window whose pid is unknown is kept.
    if (facts.pid && *facts.pid == own_pid) continue;
    if (facts.is_cloaked) continue;
    if (is_excluded_process(facts.process_name, facts.title)) continue;
    std::int32_t w = 0;
    std::int32_t h = 0;
    // Without a rectangle the size stays 0 x 0.
    if (facts.rect) {
      // Differences in 64 bits, clamped to what the page's signed 32-bit numbers hold.
      w = common::clamp_to_i32(std::int64_t{facts.rect->right} - facts.rect->left);
      h = common::clamp_to_i32(std::int64_t{facts.rect->bottom} - facts.rect->top);
    }
    out.push_back({{"app", app_name_of(facts.process_name)},
                   {"h", h},
                   {"id", window_source_id(window)},
                   {"kind", "window"},
                   {"min", facts.is_minimised},
                   {"title", facts.title},
                   {"w", w}});
  }
  return out;
}

}  // namespace ql::capture
