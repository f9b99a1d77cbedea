/*
 * Feeds text messages from the page to handle_app_msg on a fully set up fake shell. It checks the
 * scripts, notifications, autostart changes, web window and call handling that each kind of
 * message causes. A message is a JSON object whose t field picks the kind, and any other shape is
 * ignored.
 */
#include "app/page_messages.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/flags.h"
#include "app/page_events.h"
#include "app/setup.h"
#include "platform/shell/fake/fake_shell.h"

namespace ql::app {
namespace {

using common::Json;
using platform::fake::FakeShell;

const platform::IconImage kIcon{std::vector<std::uint8_t>(32 * 32 * 4, 255), 32, 32};

// The info payload the tests expect; only autostart varies, and the keys appear sorted in the
// script text.
std::string info_script(bool autostart) {
  return page_event_script("info", Json{{"aecRef", true},
                                        {"audio", true},
                                        {"autostart", autostart},
                                        {"browser", true},
                                        {"capture", true},
                                        {"platform", "linux"},
                                        {"updater", 2},
                                        {"version", "1.0.18"}});
}

class PageMessagesTest : public ::testing::Test {
 protected:
  // Main starts focused, so with the flag at 2 the first visibility report in each test says
  // visible.
  void SetUp() override {
    visibility_flag().store(2);
    shell = std::make_shared<FakeShell>();
    ASSERT_TRUE(setup_app(shell, "1.0.18", kIcon));
    main = shell->window("main");
    main->focused = true;
  }
  void msg(const std::string& text) { handle_app_msg(shell, "1.0.18", text); }
  std::vector<std::string> scripts() { return shell->main_scripts(); }

  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<platform::fake::FakeWebviewWindow> main;
};

TEST_F(PageMessagesTest, InfoAndHelloSendInfoThenVisible) {
  // Whitespace around the object and extra keys are allowed; each of these messages sends info,
  // then a visibility report.
  for (const char* text : {R"({"t":"info"})", R"({"t":"hello","x":1})", " {\"t\":\"info\"} \n"}) {
    const auto before = scripts().size();
    msg(text);
    ASSERT_EQ(scripts().size(), before + 2) << text;
    EXPECT_EQ(scripts()[before], info_script(false));
    EXPECT_EQ(scripts()[before + 1], page_event_script("visible", Json{{"visible", true}}));
  }
  EXPECT_EQ(
      info_script(false),
      "window.QLAppEvent&&QLAppEvent(\"info\",{\"aecRef\":true,\"audio\":true,\"autostart\":false,"
      "\"browser\":true,\"capture\":true,\"platform\":\"linux\",\"updater\":2,\"version\":\"1.0.18\"})");
}

TEST_F(PageMessagesTest, UnknownOrMalformedMessagesDoNothing) {
  // t must be a known kind, matched case-sensitively, and the whole text must be a single object
  // with nothing after it.
  for (const char* text : {R"({"t":"Info"})", R"({"t":5})", R"([{"t":"info"}])", "not json", "",
                           R"({"t":"info"} x)", R"({"x":"info"})", "null", R"({"t":""})"}) {
    msg(text);
  }
  // A message nested deeper than any page call may be is no message, however it ends.
  msg(std::string(4000000, '[') + R"({"t":"info"})" + std::string(4000000, ']'));
  EXPECT_TRUE(scripts().empty());
  EXPECT_TRUE(shell->notifications().empty());
}

// A notification shows only when the main window is hidden, minimized or unfocused.
TEST_F(PageMessagesTest, NotifyOnlyWhenTheUserIsNotLooking) {
  struct Case {
    bool visible, minimized, focused;
    bool shows;
  };
  const Case cases[] = {
      {true, false, true, false},
      {true, false, false, true},
      {true, true, true, true},
      {false, false, false, true},
  };
  for (const Case& c : cases) {
    main->visible = c.visible;
    main->minimized = c.minimized;
    main->focused = c.focused;
    const auto before = shell->notifications().size();
    msg(R"({"t":"notify","title":"T","body":"B"})");
    EXPECT_EQ(shell->notifications().size(), before + (c.shows ? 1 : 0));
  }
  main->focused = false;
  // A missing or non-string title becomes the app's title, and a missing or non-string body
  // becomes empty, but an empty title stays empty.
  msg(R"({"t":"notify"})");
  msg(R"({"t":"notify","title":5,"body":["x"]})");
  msg(R"({"t":"notify","title":"","body":"b"})");
  auto n = shell->notifications();
  ASSERT_GE(n.size(), 3u);
  EXPECT_EQ(n[n.size() - 3], std::make_pair(std::string("Quillory Чаты"), std::string()));
  EXPECT_EQ(n[n.size() - 2], std::make_pair(std::string("Quillory Чаты"), std::string()));
  EXPECT_EQ(n[n.size() - 1], std::make_pair(std::string(), std::string("b")));
}

TEST_F(PageMessagesTest, SettingSwitchesAutostartAndAlwaysResendsInfo) {
  struct Case {
    const char* text;
    bool autostart_after;
  };
  // Only a boolean true turns autostart on, and anything else given for autostart, such as the
  // string "true" or no value, turns it off. Other keys change nothing, and every setting message
  // resends info without a visibility report.
  const Case cases[] = {
      {R"({"t":"setting","key":"autostart","value":true})", true},
      {R"({"t":"setting","key":"autostart","value":"true"})", false},
      {R"({"t":"setting","key":"autostart","value":true})", true},
      {R"({"t":"setting","key":"other","value":false})", true},
      {R"({"t":"setting","key":"autostart"})", false},
  };
  for (const Case& c : cases) {
    const auto before = scripts().size();
    msg(c.text);
    EXPECT_EQ(shell->autostart, c.autostart_after) << c.text;
    ASSERT_EQ(scripts().size(), before + 1) << c.text;  // "info", no "visible"
    EXPECT_EQ(scripts().back(), info_script(c.autostart_after));
  }
  shell->fail_autostart = true;
  msg(R"({"t":"setting","key":"autostart","value":true})");
  EXPECT_EQ(scripts().back(), info_script(false));  // a failed query reads as false
}

TEST_F(PageMessagesTest, OpenUrlOpensOnlyHttpAndHttpsInTheWebWindow) {
  // Schemes other than http and https, relative text and non-string urls open nothing.
  for (const char* text :
       {R"({"t":"openUrl","url":"mailto:a@b.c"})", R"({"t":"openUrl","url":"file:///etc/passwd"})",
        R"({"t":"openUrl","url":"/relative"})", R"({"t":"openUrl","url":5})",
        R"j({"t":"openUrl","url":"javascript:alert(1)"})j"}) {
    msg(text);
  }
  msg(R"({"t":"openUrl","url":"HTTPS://Example.com/a"})");
  ASSERT_TRUE(shell->wait_until([&] { return shell->window("web") != nullptr; }));
  auto web = shell->window("web");
  // Scheme and host come out lower-cased, and the page opens in a new 1100 by 800 web window
  // titled with the host and the app's title, not through the system.
  EXPECT_EQ(web->config().url, "https://example.com/a");
  EXPECT_EQ(web->config().title, "example.com — Quillory Чаты");
  EXPECT_EQ(web->config().inner_width, 1100);
  EXPECT_EQ(web->config().inner_height, 800);
  EXPECT_TRUE(shell->opened_urls().empty());
}

TEST_F(PageMessagesTest, IncomingCallRaisesAHiddenWindowAndReleasesOnTop) {
  main->visible = false;
  // An incoming call shows a hidden window, asks for critical attention and sets always-on-top,
  // which is released on its own within the ten seconds waited for.
  msg(R"({"t":"callState","state":"incoming"})");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->always_on_top);
  const auto log = shell->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "main.attention critical"), log.end());
  ASSERT_TRUE(shell->wait_until([&] { return !main->always_on_top; }, 10000));

  // Already visible: attention, but no always-on-top.
  msg(R"({"t":"callState","state":"incoming"})");
  EXPECT_FALSE(main->always_on_top);
  // The state is matched case-sensitively and must be present; without a match a hidden window
  // stays hidden.
  for (const char* text : {R"({"t":"callState","state":"Incoming"})", R"({"t":"callState"})"}) {
    main->visible = false;
    msg(text);
    EXPECT_FALSE(main->visible);
  }
}

}  // namespace
}  // namespace ql::app
