/*
 * Validates, decodes and repairs UTF-8 by one rule, `sequence_length`, which every other function
 * uses to measure the sequence at a byte. A malformed byte always counts as a one-byte error that
 * becomes U+FFFD, and scanning resumes at the next byte. Trimming walks code points inward from
 * both ends, and the backward walk uses `start_of_last` to find where the final code point begins.
 */
#include "common/utf8.h"

namespace ql::common {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the well-formed sequence at `pos`, or 0.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned lo = 0x80, hi = 0xBF;
  // Leads C0 and C1 would encode only ASCII in two bytes, and F5 to FF would exceed U+10FFFF, so
  // these leads fall to the error branch, as do bare continuation bytes 80 to BF. The narrowed
  // second-byte range refuses overlong forms after E0 and F0 and, after F4, anything above
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of `text` is malformed, so a lone three-byte lead with one
  // continuation byte at the end yields 0.
  if (left < length) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (s[k] < 0x80 || s[k] > 0xBF) return 0;
  }
  return length;
}

// Start of the code point that ends just before `end` (> 0).
std::size_t start_of_last(std::string_view text, std::size_t end) {
  std::size_t pos = end - 1;
  while (pos > 0 && end - pos < 4 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

enum class NulByte { kKept, kReplaced };

// `text` with every malformed byte (and with `kReplaced`, every NUL byte) replaced by U+FFFD.
std::string lossy(std::string_view text, NulByte nul) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // NUL is well-formed one-byte UTF-8, so it must be caught before `sequence_length` to be
    // replaced.
    const bool replaced = nul == NulByte::kReplaced && text[i] == '\0';
    const std::size_t length = replaced ? 0 : sequence_length(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length) {
  length = sequence_length(text, pos);
  if (length == 0) {
    length = 1;
    return kReplacement;
  }
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (length == 1) return lead;
  // The mask keeps the lead's payload bits, 0x1F, 0x0F or 0x07 for lengths 2 to 4: E2 80 A8 gives
  // 2, then 0x80, then 0x2028.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return c;
}

std::string utf8_lossy(std::string_view text) { return lossy(text, NulByte::kKept); }

bool is_dbus_string(std::string_view text) {
  return text.find('\0') == std::string_view::npos && is_valid_utf8(text);
}

std::string dbus_string_lossy(std::string_view text) { return lossy(text, NulByte::kReplaced); }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 0;
    if (!is_unicode_white_space(decode_utf8_at(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const std::size_t start = start_of_last(text, text.size());
    std::size_t length = 0;
    const char32_t c = decode_utf8_at(text, start, length);
    // A last code point that does not reach the end (a malformed trailing byte) stops the trim, as
    // does any code point that is not white space.
    if (start + length != text.size() || !is_unicode_white_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace ql::common
