/*
 * Table test for parse_u64_decimal: only ASCII digits with one optional leading plus are accepted,
 * leading zeros included. Empty text, lone or doubled signs, spaces, hex, exponents, digits
 * outside ASCII and values above the largest uint64 give nullopt.
 */
#include "common/decimal.h"

#include <gtest/gtest.h>

namespace ql::common {
namespace {

TEST(ParseU64Decimal, AcceptsOnlyPlainDigitsWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"0042", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1f", std::nullopt},
      {"1e3", std::nullopt},
      {"١٢", std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming the input names the failing case.
    EXPECT_EQ(parse_u64_decimal(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ql::common
