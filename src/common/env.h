// Environment reading. Values are read anew at every call; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace ql::common {

// The value of the environment variable `name`, or nothing when it is unset or its value is
// not valid UTF-8 (such a value counts as unset). An empty value is a value.
std::optional<std::string> env_var(const char* name);

}  // namespace ql::common
