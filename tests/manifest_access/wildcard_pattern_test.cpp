/*
 * Tests glob-style wildcard patterns matched against whole labels, case-sensitively. "*" spans any
 * run, "?" takes one UTF-8 character or one invalid byte, and "[...]" is a set, a range or a
 * negated "[!...]" set. Compiling fails with an "invalid wildcard pattern" error on an unclosed or
 * empty set, a reversed range, or invalid UTF-8 in the pattern itself.
 */
#include "manifest/wildcard_pattern.h"

#include <gtest/gtest.h>

namespace ql::manifest {
namespace {

TEST(WildcardPattern, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "web", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "anything", true},
      {"m*n", "mn", true},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"*a*b", "xaxxab", true},
      {"*a*b", "xaxxba", false},
      {"**", "x", true},
      {"ma?n", "main", true},
      {"ma?n", "man", false},
      {"?", "ч", true},  // one character, two bytes
      {"??", "ч", false},
      {"чат*", "чаты", true},
      {"w[ae]b", "web", true},
      {"w[ae]b", "wib", false},
      {"w[!ae]b", "wib", true},
      {"w[!ae]b", "web", false},
      {"win-[0-9]", "win-7", true},
      {"win-[0-9]", "win-x", false},
      {"[]x]", "]", true},
      {"[a-]", "-", true},
      {"[!]]", "a", true},
      {"main", "ma\xffin", false},
      {"ma?in", "ma\xffin", true},
  };
  // A "]" right after "[" or "[!" is a member rather than the end of the set. A "-" at the end of
  // a set is literal, as the "[]x]", "[!]]" and "[a-]" rows show.
  for (const Case& c : cases) {
    auto p = wildcard_pattern_compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
    EXPECT_EQ(p->text(), c.pattern);
  }
}

TEST(WildcardPattern, CompileErrorsAreValues) {
  for (const char* bad : {"[abc", "main[", "[!", "[]", "[z-a]", "ma\xffin"}) {
    auto p = wildcard_pattern_compile(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_NE(p.error().find("invalid wildcard pattern"), std::string::npos) << p.error();
  }
}

}  // namespace
}  // namespace ql::manifest
