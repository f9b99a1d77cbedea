#include <gtest/gtest.h>

#include <cstdlib>

#include "common/env.h"
#include "common/json.h"
#include "common/os_error.h"

namespace ql::common {
namespace {

TEST(Env, InvalidUtf8CountsAsUnset) {
  setenv("QL_TEST_VAR", "", 1);
  EXPECT_EQ(env_var("QL_TEST_VAR"), std::optional<std::string>(""));
  setenv("QL_TEST_VAR", "Чаты", 1);
  EXPECT_EQ(env_var("QL_TEST_VAR"), std::optional<std::string>("Чаты"));
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    setenv("QL_TEST_VAR", bad, 1);
    EXPECT_FALSE(env_var("QL_TEST_VAR"));
  }
  unsetenv("QL_TEST_VAR");
  EXPECT_FALSE(env_var("QL_TEST_VAR"));
}

TEST(Json, CompactWithKeysInByteOrder) {
  Json info = {{"version", "1.0.18"}, {"aecRef", true}, {"updater", 2}, {"Zed", nullptr}};
  EXPECT_EQ(to_json_text(info), R"({"Zed":null,"aecRef":true,"updater":2,"version":"1.0.18"})");
  EXPECT_EQ(json_quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  // Writing never throws, even on bytes that are no UTF-8.
  EXPECT_EQ(json_quote("\xff"), "\"\xef\xbf\xbd\"");
}

TEST(OsError, MessageThenCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(11), "Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace ql::common
