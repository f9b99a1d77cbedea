// Environment reading. Values are read anew at every call; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ql::common {

// The value of the environment variable `name`, or nothing when it is unset or its value is
// not valid UTF-8 (such a value counts as unset). An empty value is a value.
std::optional<std::string> env_var(const char* name);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace ql::common
