// JSON values as the program produces and reads them.
//
// `Json` keeps object members in a `std::map`, so every object the program writes lists its keys
// in ascending byte order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace ql::common {

using Json = nlohmann::json;

// Compact text (no blanks). Invalid UTF-8 inside strings is replaced by U+FFFD instead of
// failing, so writing never throws.
std::string to_json_text(const Json& value);

// The JSON text of a string (quotes and escapes included).
std::string json_quote(const std::string& text);

}  // namespace ql::common
