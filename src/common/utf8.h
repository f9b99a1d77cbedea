// UTF-8 rules shared by every reader of outside text: one rule for what is well formed, and what
// a malformed byte becomes. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ql::common {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The code point that starts at byte `pos` of `text` (`pos` < size) and its length in bytes: a
// well-formed sequence (as `is_valid_utf8` judges) gives its code point, anything else U+FFFD of
// length 1.
char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length);

// `text` with every malformed byte replaced by U+FFFD (each byte on its own).
std::string utf8_lossy(std::string_view text);

// What a D-Bus string may carry: well-formed UTF-8 without a NUL byte.
bool is_dbus_string(std::string_view text);

// `utf8_lossy` that also replaces each NUL byte by U+FFFD, so the result is a D-Bus string.
std::string dbus_string_lossy(std::string_view text);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without the Unicode white space at its start and end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace ql::common
