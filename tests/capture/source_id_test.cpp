/*
 * Checks the source-id parser, the Base64 encoder and the helpers for blank titles and app names
 * against fixed expected values.
 */
#include "capture/source_id.h"

#include <gtest/gtest.h>

#include "capture/base64.h"
#include "capture/sources.h"

namespace ql::capture {
namespace {

// Only a lowercase "w:" or "m:", then at most one "+", then ASCII digits that fit in 64 bits are
// accepted. 2^64, signs with no digits, spaces, hex and full-width digits all fail. "m:0" parses
// here, and its range is checked later.
TEST(ParseSourceId, AcceptsOnlyThePrefixAndADecimal) {
  struct Case {
    const char* text;
    bool ok;
    SourceKind kind;
    std::uint64_t number;
  };
  const Case cases[] = {
      {"w:123", true, SourceKind::kWindow, 123},
      {"w:+123", true, SourceKind::kWindow, 123},
      {"m:1", true, SourceKind::kMonitor, 1},
      {"m:0", true, SourceKind::kMonitor, 0},
      {"w:18446744073709551615", true, SourceKind::kWindow, 18446744073709551615ull},
      {"w:18446744073709551616", false, {}, 0},
      {"w:", false, {}, 0},
      {"w:+", false, {}, 0},
      {"w:++1", false, {}, 0},
      {"w:-1", false, {}, 0},
      {"w: 1", false, {}, 0},
      {"w:1 ", false, {}, 0},
      {"w:0x10", false, {}, 0},
      {"W:1", false, {}, 0},
      {"x:1", false, {}, 0},
      {"w1", false, {}, 0},
      {"w", false, {}, 0},
      {"", false, {}, 0},
      {"w:１", false, {}, 0},  // full-width digit
  };
  for (const auto& c : cases) {
    auto got = parse_source_id(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->kind, c.kind) << c.text;
      EXPECT_EQ(got->number, c.number) << c.text;
    }
  }
  // The string_view keeps the trailing NUL as a fifth character, so an id is rejected when
  // anything follows the digits.
  EXPECT_FALSE(parse_source_id(std::string_view("w:1\0", 4)));
}

// Uses the standard alphabet with "+" and "/", and pads with "=": one input byte gives two pad
// characters and two bytes give one.
TEST(Base64, IsStandardAndPadded) {
  auto enc = [](std::string s) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
  EXPECT_EQ(enc("\xfb\xff\xfe"), "+//+");
}

// Blank means nothing but Unicode white space, including no-break and ideographic spaces. A
// trailing lowercase ".exe" is removed repeatedly, but an uppercase one is kept.
TEST(SourceText, BlankTitlesAndAppNames) {
  EXPECT_TRUE(is_blank_title(""));
  EXPECT_TRUE(is_blank_title(" \t\n"));
  EXPECT_TRUE(is_blank_title("\u00a0\u3000\u2003"));
  EXPECT_FALSE(is_blank_title("  a  "));
  EXPECT_FALSE(is_blank_title("\u200b"));  // zero-width space is not white space
  EXPECT_EQ(app_name_of("xterm"), "xterm");
  EXPECT_EQ(app_name_of("app.exe"), "app");
  EXPECT_EQ(app_name_of("app.exe.exe"), "app");
  EXPECT_EQ(app_name_of("app.EXE"), "app.EXE");
  EXPECT_EQ(app_name_of(".exe"), "");
}

}  // namespace
}  // namespace ql::capture
