/*
 * Checks that the base address and the start address follow the QLCHATS_BASE and QLCHATS_AS
 * variables, with the chat service address used when the base is unset or unusable.
 */
#include "app/base_url.h"

#include <gtest/gtest.h>

#include "app/env_guard.h"

namespace ql::app {
namespace {

TEST(StartUrl, FollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> base, as;
    std::string want_base, want_start;
  };
  const std::string invalid = "\xff\xfe";
  // The start address is the base plus "/", then "?as=" and the value as given, unescaped; an
  // empty base gives "/" and a base already ending in "/" gets a second one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://chats.quillory.com", "https://chats.quillory.com/"},
      {std::nullopt, "u1", "https://chats.quillory.com", "https://chats.quillory.com/?as=u1"},
      {"http://localhost:3100", std::nullopt, "http://localhost:3100", "http://localhost:3100/"},
      {"http://localhost:3100", "a&b=c#d e", "http://localhost:3100",
       "http://localhost:3100/?as=a&b=c#d e"},
      {"", std::nullopt, "", "/"},
      {"http://x/", "", "http://x/", "http://x//?as="},
      {invalid, invalid, "https://chats.quillory.com", "https://chats.quillory.com/"},
  };
  for (const Case& c : cases) {
    testing::EnvGuard env;
    env.set("QLCHATS_BASE", c.base);
    env.set("QLCHATS_AS", c.as);
    EXPECT_EQ(base_url(), c.want_base);
    EXPECT_EQ(build_start_url(), c.want_start);
    EXPECT_EQ(build_start_url(), build_start_url());
  }
}

}  // namespace
}  // namespace ql::app
