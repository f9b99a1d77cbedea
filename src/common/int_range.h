// Narrowing integers to what a narrower type holds. Plain functions; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ql::common {

// `value` clamped to the range of a signed 32-bit number (the page's numbers, X geometry).
constexpr std::int32_t clamp_to_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace ql::common
