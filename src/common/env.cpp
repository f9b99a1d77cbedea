/*
 * Reads an environment variable into a string, treating a value that is not valid UTF-8 as unset.
 */
#include "common/env.h"

#include <cstdlib>

namespace ql::common {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace ql::common
