// The shared text, UTF-8, integer and descriptor helpers: each rule is tested here once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/int_range.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ql::common {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndTurnsEveryOtherByteIntoOneReplacement) {
  struct Case {
    std::string text;
    char32_t code_point;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\xD0\xAF", U'Я', 2},
      {"\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},              // continuation byte alone
      {"\xC0\xA0", 0xFFFD, 1},          // overlong space
      {"\xE0\x80\xA0", 0xFFFD, 1},      // overlong space
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xE2\x82", 0xFFFD, 1},          // cut short
      {"\xFF", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    std::size_t length = 0;
    // A malformed sequence decodes to U+FFFD and consumes one byte, so decoding resumes at the
    // next byte.
    EXPECT_EQ(decode_utf8_at(c.text, 0, length), c.code_point) << testing::PrintToString(c.text);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.text);
    // None of the valid cases encodes U+FFFD itself, so validity matches "not a replacement".
    EXPECT_EQ(is_valid_utf8(c.text), c.code_point != 0xFFFD) << testing::PrintToString(c.text);
  }
  // The cut-short E2 82 gives one replacement per byte, and the valid EF BF BD already in the
  // input is kept, so three follow "b".
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b\xE2\x82\xEF\xBF\xBD"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // D-Bus strings: the same rule, and a NUL byte is malformed too.
  using namespace std::string_view_literals;
  // Noncharacters and U+10FFFF pass; the refusals below are for NUL and malformed UTF-8.
  EXPECT_TRUE(is_dbus_string("\u00e9\U0010FFFF\uFFFE"));
  EXPECT_FALSE(is_dbus_string("a\0b"sv));
  EXPECT_FALSE(is_dbus_string("\xED\xA0\x80"));
  // NUL and 0xFF each become one replacement; the valid two-byte sequence is kept.
  EXPECT_EQ(dbus_string_lossy("a\0\xFF\xC3\xA9"sv), "a\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  // Trimming works on decoded code points, so non-ASCII spaces count alongside tabs and newlines.
  EXPECT_EQ(trim_unicode_white_space(" \t\u00a0 1.2 \u3000\u2003\n"), "1.2");
  EXPECT_EQ(trim_unicode_white_space("\u2003a b\u2003"), "a b");
  EXPECT_EQ(trim_unicode_white_space("\u200b1\u200b"), "\u200b1\u200b");          // not white space
  EXPECT_EQ(trim_unicode_white_space("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");  // overlong
  // At the start, the lone 0x85 byte is malformed and halts the trim. At the end, the encoded
  // U+0085 and the spaces are removed.
  EXPECT_EQ(trim_unicode_white_space(" \x85 \xC2\x85 "), "\x85");  // a stray byte stops the trim
  EXPECT_EQ(trim_unicode_white_space("\u2028\u2029\u205f"), "");
}

TEST(Text, AsciiCaseAndHexadecimal) {
  // Non-ASCII bytes pass through unchanged.
  EXPECT_EQ(ascii_lowercase("HTTPS://Ex.AMPLE/Я"), "https://ex.ample/Я");
  EXPECT_TRUE(equals_ascii_nocase("TextInputHost.EXE", "textinputhost.exe"));
  EXPECT_FALSE(equals_ascii_nocase("Я", "я"));  // only ASCII letters fold
  EXPECT_FALSE(equals_ascii_nocase("ab", "abc"));
  const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA5, 0xFF};
  // Two zero-padded digits per byte: 0x0F gives "0f".
  EXPECT_EQ(hex_text(bytes), "000fa5ff");
  EXPECT_EQ(hex_text(bytes, HexCase::kUpper), "000FA5FF");
  std::string out = "%";
  // append_hex appends to what out already holds.
  append_hex(out, 0xE2, HexCase::kUpper);
  EXPECT_EQ(out, "%E2");
}

TEST(IntRange, ClampsToSigned32Bits) {
  EXPECT_EQ(clamp_to_i32(0), 0);
  EXPECT_EQ(clamp_to_i32(-5), -5);
  EXPECT_EQ(clamp_to_i32(std::int64_t{1} << 40), INT32_MAX);
  EXPECT_EQ(clamp_to_i32(-(std::int64_t{1} << 40)), INT32_MIN);
}

TEST(UniqueFd, ClosesWhatItOwnsOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd read_end(fds[0]);
    UniqueFd moved = std::move(read_end);
    // The moved-from object no longer owns the descriptor, so it will not close it.
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), fds[0]);
    UniqueFd write_end(fds[1]);
    write_end.reset();
    EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);  // closed by reset
    // fcntl on a closed descriptor returns -1, so fds[0] is still open while moved owns it.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  }
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed when its owner ended
}

}  // namespace
}  // namespace ql::common
