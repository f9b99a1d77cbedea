/*
 * Checks choose_engine against a table of cases. A set request names the engine exactly, so case
 * matters, an unknown name fails, and asking for Chromium when it isn't installed fails. An empty
 * request counts as unset. When unset, WebKit is chosen if it has WebRTC or no Chromium is
 * installed, and Chromium otherwise.
 */
#include "platform/shell/engine_choice.h"

#include <gtest/gtest.h>

namespace ql::platform {
namespace {

TEST(EngineChoiceTest, TheVariableWinsElseTheEngineThatCanPlaceCalls) {
  const std::optional<std::string> none, installed = "/usr/lib/chromium/chromium";
  struct Case {
    std::optional<std::string> requested;
    bool webkit_has_webrtc;
    std::optional<std::string> chromium;
    std::optional<Engine> expected;  // nothing: an error
  } cases[] = {
      {none, false, installed, Engine::kChromium},
      {none, true, installed, Engine::kWebkit},
      {none, false, none, Engine::kWebkit},
      {std::string(""), false, installed, Engine::kChromium},  // empty counts as unset
      {std::string("webkit"), false, installed, Engine::kWebkit},
      {std::string("chromium"), true, installed, Engine::kChromium},
      {std::string("chromium"), false, none, std::nullopt},
      {std::string("Chromium"), false, installed, std::nullopt},
      {std::string("gecko"), true, installed, std::nullopt},
  };
  for (const Case& c : cases) {
    // The fields go in order: the request, WebKit's WebRTC support, then the installed Chromium
    // path.
    auto got = choose_engine({c.requested, c.webkit_has_webrtc, c.chromium});
    const std::string label = c.requested.value_or("<unset>");
    if (!c.expected) {
      EXPECT_FALSE(got.has_value()) << label;
      // Every refusal must name QLCHATS_ENGINE, so the message points at the setting to change.
      if (!got) EXPECT_NE(got.error().find("QLCHATS_ENGINE"), std::string::npos) << got.error();
    } else {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << label;
    }
  }
}

}  // namespace
}  // namespace ql::platform
