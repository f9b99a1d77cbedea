/*
 * Checks, through tables of inputs and expected outputs, the update description helpers: splitting
 * a version into numeric parts, comparing two versions, building the timestamped request URL,
 * parsing a response body into JSON, and reading the offered version and installer fields from the
 * parsed value. Each table loop streams its input into the failure message so that a failing row
 * can be identified. The tests share no state.
 */
#include "update/version_description.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql::update {
namespace {

using common::Json;

TEST(ParseVersion, ReadsEachDotPartOrZero) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> expected;
  };
  // A part becomes a number only when it is digits with optional surrounding white space and one
  // leading plus sign. A suffix, an inner space, a minus sign, a second plus or a value past the
  // uint64 maximum turns that part into zero. An empty string still yields one part.
  const std::vector<Case> cases = {
      {"1.0.18", {1, 0, 18}},
      {"1.0.18-beta", {1, 0, 0}},
      {"1..2", {1, 0, 2}},
      {"+5", {5}},
      {"", {0}},
      {" 1. 2", {1, 2}},
      {"\xC2\xA0"
       "3\xE2\x80\x83.4\t",
       {3, 4}},  // no-break space, em space, tab
      {"v1.2", {0, 2}},
      {"1.18446744073709551615", {1, 18446744073709551615ull}},
      {"18446744073709551616.1", {0, 1}},
      {".1.", {0, 1, 0}},
      {"1 2.3", {0, 3}},
      {"++1.-1.+", {0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_version(c.text), c.expected) << "\"" << c.text << "\"";
}

TEST(IsNewer, ComparesPartByPartWithMissingPartsAsZero) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  };
  // Missing trailing parts count as zero, so "1.0" equals "1.0.0". A suffix zeroes its part, so
  // "1.0.18-beta" reads as 1.0.0 and is older than 1.0.17.
  const Case cases[] = {
      {"1.0", "1.0.0", false},
      {"1.0.10", "1.0.9", true},
      {"2", "1.99.99", true},
      {"1.0.18-beta", "1.0.17", false},
      {"1.0.18", "1.0.18", false},
      {"1.0.17", "1.0.18", false},
      {"1.0.18.1", "1.0.18", true},
      {"", "1.0.18", false},
      {"18446744073709551615", "1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
}

TEST(VersionRequestUrl, AppendsWholeSecondsToTheBaseUnchanged) {
  using namespace std::chrono;
  // The 999 ms are truncated rather than rounded, so the query carries 1700000000.
  const system_clock::time_point at{seconds(1'700'000'000) + milliseconds(999)};
  // The base is concatenated as given, keeping the doubled slash.
  EXPECT_EQ(version_request_url("http://h:1/", at), "http://h:1//dl/version.json?t=1700000000");
  // A time before the epoch clamps to t=0, and an empty base leaves just the path.
  EXPECT_EQ(version_request_url("", system_clock::time_point{} - seconds(5)),
            "/dl/version.json?t=0");
}

TEST(ParseDescriptionBody, AcceptsOneValueAndTrailingWhiteSpaceOnly) {
  EXPECT_TRUE(parse_description_body(" {\"version\":\"1\"} \n\t").has_value());
  // A second value, stray text, empty input, a truncated object and a partial literal all fail
  // with the same prefix.
  for (const char* bad : {"{} {}", "{}x", "", "{\"a\":", "nul"}) {
    auto parsed = parse_description_body(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_TRUE(parsed.error().starts_with("Failed to read JSON: ")) << parsed.error();
  }
  auto trailing = parse_description_body("{}\n {}");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().ends_with(" at line 2 column 2")) << trailing.error();
}

TEST(ParseDescriptionBody, RefusesNestingDeeperThan128) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_description_body(nested(128)).has_value());
  // The 129th opening bracket is the one that exceeds the limit, so the error points at column
  // 129.
  auto deep = parse_description_body(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "Failed to read JSON: recursion limit exceeded at line 1 column 129");
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_description_body("[\"" + std::string(200, '[') + "\\\"\"]").has_value());
}

TEST(OfferedVersion, IsTheStringOrEmpty) {
  EXPECT_EQ(offered_version(Json::parse(R"({"version":" 1.2 "})")), " 1.2 ");
  // The member is returned verbatim only when the value is an object whose "version" is a string.
  // Any other shape gives an empty result.
  for (const char* text : {"[]", "null", "{}", R"({"version":5})", R"("1.2")"}) {
    EXPECT_EQ(offered_version(Json::parse(text)), "") << text;
  }
}

TEST(ReadInstallerFields, RequiresUrlThenChecksumAndReadsOnlyPlainSizes) {
  struct Case {
    const char* description;
    std::string error;  // empty: success
    std::uint64_t size = 0;
  };
  // The url must be a string inside an "exe" object before sha256 is checked, and a missing or
  // null sha256 fails. A size is kept only as a plain non-negative integer that fits uint64.
  // Overflow, negatives, decimals, exponent form and strings become 0 without an error.
  const std::vector<Case> cases = {
      {R"({})", "в описании нет установщика"},
      {R"({"exe":[1]})", "в описании нет установщика"},
      {R"({"exe":{"url":5,"sha256":"ab"}})", "в описании нет установщика"},
      {R"({"exe":{"url":"/a"}})", "в описании нет контрольной суммы"},
      {R"({"exe":{"url":"/a","sha256":null}})", "в описании нет контрольной суммы"},
      {R"({"exe":{"url":"/a","sha256":"ab","size":1000}})", "", 1000},
      {R"({"exe":{"url":"/a","sha256":"ab","size":18446744073709551615}})", "",
       18446744073709551615ull},
      {R"({"exe":{"url":"/a","sha256":"ab","size":18446744073709551616}})", "", 0},
      {R"({"exe":{"url":"/a","sha256":"ab","size":0}})", "", 0},
      {R"({"exe":{"url":"/a","sha256":"ab","size":-5}})", "", 0},
      {R"({"exe":{"url":"/a","sha256":"ab","size":10.0}})", "", 0},
      {R"({"exe":{"url":"/a","sha256":"ab","size":1e3}})", "", 0},
      {R"({"exe":{"url":"/a","sha256":"ab","size":"1000"}})", "", 0},
  };
  for (const auto& c : cases) {
    auto fields = read_installer_fields(Json::parse(c.description));
    if (c.error.empty()) {
      ASSERT_TRUE(fields.has_value()) << c.description;
      EXPECT_EQ(fields->size, c.size) << c.description;
    } else {
      ASSERT_FALSE(fields.has_value()) << c.description;
      EXPECT_EQ(fields.error(), c.error) << c.description;
    }
  }
  // The checksum is lower-cased with its surrounding spaces kept, while the url comes back
  // unchanged.
  auto upper = read_installer_fields(Json::parse(R"({"exe":{"url":"u","sha256":" ABcdEF "}})"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->sha256, " abcdef ");
  EXPECT_EQ(upper->url, "u");
}

}  // namespace
}  // namespace ql::update
