// Unguessable names: random bytes from the system's generator, written as hexadecimal.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace ql::common {

// `bytes` random bytes as 2 x `bytes` lower-case hexadecimal digits, or the system's error text.
// Any thread.
std::expected<std::string, std::string> random_hex(std::size_t bytes);

}  // namespace ql::common
