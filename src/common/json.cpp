/*
 * Writes JSON text and parses page input behind a depth pre-check that scans brackets without
 * recursion.
 */
#include "common/json.h"

namespace ql::common {

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_quote(const std::string& text) { return to_json_text(Json(text)); }

std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Example: "[[1]]" with limit 1 returns 2, just past the second bracket.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::expected<Json, JsonParseError> json_parse_bounded(std::string_view text,
                                                       std::size_t max_depth) {
  if (json_too_deep_at(text, max_depth)) return std::unexpected(JsonParseError::kTooDeep);
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(JsonParseError::kInvalid);
  return value;
}

}  // namespace ql::common
