/*
 * Compiles wildcard text into a list of tokens and matches window and web-view labels against
 * them. `wildcard_pattern_compile` decodes the pattern strictly as UTF-8 and turns each code point
 * into a token: a literal, any-one, any-run, or a class of ranges. Consecutive stars become a
 * single any-run token. `matches` decodes the label leniently and walks the tokens with a greedy
 * matcher that backtracks to the last star, using `matches_one` for every token except the star.
 */
#include "manifest/wildcard_pattern.h"

#include <optional>

namespace ql::manifest {

namespace {

// Decodes UTF-8. A byte that starts no valid sequence becomes a value no valid text produces
// (0xDC00 + byte), so a malformed label still compares exactly and never matches a pattern's
// characters; `strict` refuses such bytes instead.
std::optional<std::u32string> decode_utf8(std::string_view s, bool strict) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    }
    // A sequence is valid only if its lead byte was recognised and all its continuation bytes fit,
    // so a lone "\xC3" at the end of the text fails here.
    bool valid = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Indexed by sequence length, this rejects overlong forms: "\xC0\x80" decodes to 0, below the
    // minimum of 0x80 for two bytes, and is refused just like surrogates and values above
    // 0x10FFFF.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      if (strict) return std::nullopt;
      out += static_cast<char32_t>(0xDC00 + b0);
      // Only the bad lead byte is consumed, so the next bytes are decoded again: "\xC3A" yields
      // 0xDCC3 and then 'A'.
      ++i;
      continue;
    }
    out += cp;
    i += len;
  }
  return out;
}

}  // namespace

std::expected<WildcardPattern, std::string> wildcard_pattern_compile(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid wildcard pattern \"" + std::string(text) + "\": " + std::string(why));
  };
  // Strict decoding keeps the substitute values out of patterns, so a malformed label byte can
  // never equal a pattern character.
  const auto decoded = decode_utf8(text, /*strict=*/true);
  if (!decoded) return fail("not UTF-8");
  const std::u32string& p = *decoded;

  WildcardPattern pattern;
  pattern.text_ = std::string(text);
  for (std::size_t i = 0; i < p.size(); ++i) {
    WildcardPattern::Token token;
    if (p[i] == U'*') {
      // A run of stars means what one star means.
      if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == WildcardPattern::Kind::kAnyRun) continue;
      token.kind = WildcardPattern::Kind::kAnyRun;
    } else if (p[i] == U'?') {
      token.kind = WildcardPattern::Kind::kAnyOne;
    } else if (p[i] == U'[') {
      token.kind = WildcardPattern::Kind::kClass;
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') {
        token.negated = true;
        ++j;
      }
      const std::size_t first_member = j;
      bool closed = false;
      while (j < p.size()) {
        // A "]" in first-member position is a member, not the closer: "[]a]" holds ']' and 'a'.
        if (p[j] == U']' && j != first_member) {
          closed = true;
          break;
        }
        // A range needs a third character other than "]", so in "[a-]" the "-" is a member on its
        // own; "[a-z]" gives the single range a..z.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          if (p[j + 2] < p[j]) return fail("reversed range in a character class");
          token.ranges.push_back({p[j], p[j + 2]});
          j += 3;
        } else {
          token.ranges.push_back({p[j], p[j]});
          ++j;
        }
      }
      if (!closed) return fail("unclosed character class");
      // `j` is at the closing "]", and the loop's `++i` steps past it.
      i = j;
    } else {
      token.literal = p[i];
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

// Stars never reach this; `matches` handles them before calling, so kAnyRun answers false.
bool WildcardPattern::matches_one(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::kLiteral:
      return c == token.literal;
    case Kind::kAnyOne:
      return true;
    case Kind::kClass: {
      bool member = false;
      for (const Range& r : token.ranges) member = member || (c >= r.first && c <= r.last);
      // A negated class flips membership: "[!0-9]" accepts 'x' and refuses '5'.
      return member != token.negated;
    }
    case Kind::kAnyRun:
      break;
  }
  return false;
}

bool WildcardPattern::matches(std::string_view label) const {
  // Lenient decoding never returns nullopt, so this dereference always has a value.
  const std::u32string s = *decode_utf8(label, /*strict=*/false);
  // Greedy match that, on a mismatch, lets the last "*" take one more character. Without path
  // separators this finds a match whenever one exists, in O(pattern × label) steps.
  std::size_t p = 0;
  std::size_t i = 0;
  std::size_t star = std::string::npos;
  std::size_t star_mark = 0;
  while (i < s.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Kind::kAnyRun) {
      star = p++;
      star_mark = i;
    } else if (p < tokens_.size() && matches_one(tokens_[p], s[i])) {
      ++p;
      ++i;
    } else if (star != std::string::npos) {
      p = star + 1;
      i = ++star_mark;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Kind::kAnyRun) ++p;
  return p == tokens_.size();
}

}  // namespace ql::manifest
