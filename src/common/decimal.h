// The one decimal-number reading rule the program uses for ids, window numbers and versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ql::common {

// An unsigned 64-bit decimal: an optional single leading "+", then one or more ASCII digits and
// nothing else. Empty text, a bare sign, any other character or a value above
// 18446744073709551615 gives nothing.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace ql::common
