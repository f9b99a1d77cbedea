// ASCII and hexadecimal text rules shared by the program's parsers and printers. Plain
// functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ql::common {

// `c` lower-cased when it is an ASCII capital letter; every other byte as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its ASCII capital letters lower-cased.
std::string ascii_lowercase(std::string_view text);

// True when `a` and `b` are equal but for the case of ASCII letters.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

enum class HexCase { kLower, kUpper };

// Appends `byte` as two hexadecimal digits.
void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::kLower);

// `bytes` as two hexadecimal digits each.
std::string hex_text(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::kLower);

}  // namespace ql::common
