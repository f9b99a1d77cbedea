// Wildcard patterns for window and web-view labels.
//
// "*" matches any run of characters (the empty run too), "?" exactly one character, and
// "[...]" one character of a class: single characters and ranges "a-z", negated by a leading
// "!"; a "]" right after "[" or "[!" is a member, a "-" first or last is a member. Every other
// character matches itself, case-sensitively. The whole label must match. Characters are
// Unicode code points of UTF-8 text.
//
// A compiled pattern is an immutable value; any thread may match with it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ql::manifest {

class WildcardPattern {
 public:
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  friend std::expected<WildcardPattern, std::string> wildcard_pattern_compile(std::string_view);

  struct Range {
    char32_t first;
    char32_t last;
  };
  enum class Kind { kLiteral, kAnyOne, kAnyRun, kClass };
  struct Token {
    Kind kind = Kind::kLiteral;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };
  bool matches_one(const Token& token, char32_t c) const;

  std::string text_;
  std::vector<Token> tokens_;
};

// The error names the pattern and the fault: an unclosed class, a reversed range, or text that
// is not UTF-8.
std::expected<WildcardPattern, std::string> wildcard_pattern_compile(std::string_view text);

}  // namespace ql::manifest
