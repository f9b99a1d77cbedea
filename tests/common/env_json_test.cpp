/*
 * Checks env_var, which yields a variable only when it is set and valid UTF-8. It also checks the
 * JSON writer, which emits compact text with keys in byte order, and os_error_text, which puts the
 * system message before the code. Finally it checks the depth guards: json_too_deep_at finds
 * nesting past a limit by counting brackets outside strings, and json_parse_bounded refuses such
 * text before parsing.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/env.h"
#include "common/json.h"
#include "common/os_error.h"

namespace ql::common {
namespace {

TEST(Env, InvalidUtf8CountsAsUnset) {
  setenv("QL_TEST_VAR", "", 1);
  // Set but empty is distinct from unset.
  EXPECT_EQ(env_var("QL_TEST_VAR"), std::optional<std::string>(""));
  setenv("QL_TEST_VAR", "Чаты", 1);
  EXPECT_EQ(env_var("QL_TEST_VAR"), std::optional<std::string>("Чаты"));
  // Each of these byte strings is malformed UTF-8 and must read as unset.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    setenv("QL_TEST_VAR", bad, 1);
    EXPECT_FALSE(env_var("QL_TEST_VAR"));
  }
  unsetenv("QL_TEST_VAR");
  EXPECT_FALSE(env_var("QL_TEST_VAR"));
}

TEST(Json, CompactWithKeysInByteOrder) {
  Json info = {{"version", "1.0.18"}, {"aecRef", true}, {"updater", 2}, {"Zed", nullptr}};
  // Byte order puts the uppercase "Zed" before the lowercase keys.
  EXPECT_EQ(to_json_text(info), R"({"Zed":null,"aecRef":true,"updater":2,"version":"1.0.18"})");
  EXPECT_EQ(json_quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  // Writing never throws, even on bytes that are no UTF-8.
  EXPECT_EQ(json_quote("\xff"), "\"\xef\xbf\xbd\"");
}

TEST(OsError, MessageThenCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(11), "Resource temporarily unavailable (os error 11)");
}

TEST(Json, TooDeepIsFoundWithoutRecursionAndIgnoresStrings) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::optional<std::size_t> at;
  };
  // `at` is the offset just past the first bracket that goes over `limit`. For example, the fourth
  // level opens at index 13, so limit 3 gives 14. In the strings row, brackets inside quotes,
  // escaped quote included, are not counted. In the last row, unmatched closers do not push the
  // depth below zero, so "[[" reaches 2 at index 5, giving 6.
  const Case cases[] = {
      {"", 0, std::nullopt},
      {"5", 0, std::nullopt},
      {"{}", 1, std::nullopt},
      {"{}", 0, 1},
      {R"({"a":[1,{"b":[]}]})", 4, std::nullopt},
      {R"({"a":[1,{"b":[]}]})", 3, 14},
      {R"(["[[[[", "\"[[", {"k]]]":"{{"}])", 2, std::nullopt},
      {"]]]][[", 1, 6},  // no JSON, but the count stays sane
  };
  for (const Case& c : cases) EXPECT_EQ(json_too_deep_at(c.text, c.limit), c.at) << c.text;
  // 20,000,000 levels: found at the first bracket past the limit.
  EXPECT_EQ(json_too_deep_at(std::string(20000000, '[') + std::string(20000000, ']'), 10000),
            10001u);
}

TEST(Json, BoundedParseRefusesDeepTextBeforeParsing) {
  EXPECT_EQ(json_parse_bounded(R"({"a":[1,2]})", 2).value(), Json({{"a", {1, 2}}}));
  EXPECT_EQ(json_parse_bounded("[[[]]]", 2).error(), JsonParseError::kTooDeep);
  // Truncated text within the limit fails as kInvalid, not kTooDeep.
  EXPECT_EQ(json_parse_bounded("{\"a\":", 5).error(), JsonParseError::kInvalid);
  // 4,000,000 levels that are not even valid JSON: refused for their depth, never parsed.
  EXPECT_EQ(json_parse_bounded(std::string(4000000, '[') + "x", 10000).error(),
            JsonParseError::kTooDeep);
  // Nesting exactly at the limit is accepted.
  EXPECT_TRUE(json_parse_bounded(std::string(10000, '[') + std::string(10000, ']'), 10000));
}

}  // namespace
}  // namespace ql::common
