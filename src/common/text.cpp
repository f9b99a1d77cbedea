/*
 * Case folding and hex writing, byte by byte; bytes outside ASCII are never changed and match only
 * themselves.
 */
#include "common/text.h"

namespace ql::common {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // Differing lengths never match, and this check also keeps the loop from reading past `b`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// High nibble first: 0xA7 gives "a7", or "A7" in upper case.
void append_hex(std::string& out, std::uint8_t byte, HexCase letters) {
  const char* digits = letters == HexCase::kLower ? "0123456789abcdef" : "0123456789ABCDEF";
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

std::string hex_text(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) append_hex(out, byte, letters);
  return out;
}

}  // namespace ql::common
