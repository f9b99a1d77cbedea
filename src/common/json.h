// JSON values as the program produces and reads them.
//
// `Json` keeps object members in a `std::map`, so every object the program writes lists its keys
// in ascending byte order.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ql::common {

using Json = nlohmann::json;

// Compact text (no blanks). Invalid UTF-8 inside strings is replaced by U+FFFD instead of
// failing, so writing never throws.
std::string to_json_text(const Json& value);

// The JSON text of a string (quotes and escapes included).
std::string json_quote(const std::string& text);

// The position just past the first `[` or `{` of `text` that nests deeper than `limit`, found by
// one pass over the text without recursion; nothing when none does. Brackets inside strings do
// not count. Says nothing about whether `text` is valid JSON.
std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t limit);

enum class JsonParseError { kInvalid, kTooDeep };

// Parses `text` when its arrays and objects nest at most `max_depth` deep; deeper text is
// refused before the parser sees it, so no parse of page input ever builds a value deeper than
// that. Never throws.
std::expected<Json, JsonParseError> json_parse_bounded(std::string_view text,
                                                       std::size_t max_depth);

}  // namespace ql::common
