#include "capture/sources.h"

#include <cstdint>

#include "capture/source_id.h"

namespace ql::capture {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 sequence at `pos`; invalid bytes decode as U+FFFD of length 1.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  int extra = b0 < 0x80 ? 0 : (b0 >> 5) == 6 ? 1 : (b0 >> 4) == 14 ? 2 : (b0 >> 3) == 30 ? 3 : -1;
  if (extra < 0 || pos + extra >= s.size() + (extra == 0 ? 1 : 0)) {
    length = 1;
    return extra == 0 ? b0 : 0xFFFD;
  }
  char32_t c = extra == 0 ? b0 : b0 & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  length = extra + 1;
  return c;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Shell parts of other systems that show up as windows but are never worth sharing.
bool is_excluded_process(std::string_view process_name, std::string_view title) {
  if (equals_ascii_nocase(process_name, "TextInputHost.exe")) return true;
  return equals_ascii_nocase(process_name, "ApplicationFrameHost.exe") && title == "Settings";
}

}  // namespace

bool is_blank_title(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    if (!is_unicode_space(decode_at(text, pos, length))) return false;
    pos += length;
  }
  return true;
}

std::string app_name_of(std::string_view process_name) {
  while (process_name.ends_with(".exe")) process_name.remove_suffix(4);
  return std::string(process_name);
}

common::Json list_sources(platform::Desktop& desktop) {
  const std::uint32_t own_pid = desktop.own_process_id();
  common::Json out = common::Json::array();

  if (auto monitors = desktop.monitors()) {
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
    if (!facts.exists || !facts.is_visible || !facts.has_client_rect || facts.is_child ||
        facts.is_tool) {
      continue;
    }
    if (is_blank_title(facts.title)) continue;
    if (facts.pid && *facts.pid == own_pid) continue;
    if (facts.is_cloaked) continue;
    if (is_excluded_process(facts.process_name, facts.title)) continue;
    std::int32_t w = 0;
    std::int32_t h = 0;
    if (facts.rect) {
      // Differences in 64 bits, clamped to what the page's signed 32-bit numbers hold.
      auto clamp32 = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
      };
      w = clamp32(std::int64_t{facts.rect->right} - facts.rect->left);
      h = clamp32(std::int64_t{facts.rect->bottom} - facts.rect->top);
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
