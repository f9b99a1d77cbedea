/*
 * Checks the script text that carries events to the main page, and how visibility reports depend
 * on the main window's state and on the shared visibility flag that remembers the last report.
 * show_main_window is checked for the order of its window steps.
 */
#include "app/page_events.h"

#include <gtest/gtest.h>

#include "app/flags.h"
#include "platform/shell/fake/fake_shell.h"

namespace ql::app {
namespace {

using platform::fake::FakeShell;
using platform::fake::FakeWebviewWindow;

class PageEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2 matches neither report, so the first report of each test always goes out.
    visibility_flag().store(2);
    shell = std::make_shared<FakeShell>();
    platform::WindowConfig config;
    config.label = "main";
    config.visible = true;
    ASSERT_TRUE(shell->webview_window_build(config));
    main = shell->window("main");
  }
  std::vector<std::string> scripts() { return shell->main_scripts(); }

  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<FakeWebviewWindow> main;
};

// The name is escaped as a JSON string and the payload is written as JSON with its keys sorted,
// while nullptr becomes null; the window.QLAppEvent guard makes a page without that function
// ignore the script.
TEST_F(PageEventsTest, ScriptTextIsExact) {
  EXPECT_EQ(page_event_script("visible", common::Json{{"visible", true}}),
            "window.QLAppEvent&&QLAppEvent(\"visible\",{\"visible\":true})");
  EXPECT_EQ(page_event_script("a\"b\\c", nullptr),
            "window.QLAppEvent&&QLAppEvent(\"a\\\"b\\\\c\",null)");
  EXPECT_EQ(page_event_script("info", common::Json{{"version", "1.0.18"}, {"aecRef", true}}),
            "window.QLAppEvent&&QLAppEvent(\"info\",{\"aecRef\":true,\"version\":\"1.0.18\"})");
}

// Without a main window nothing is sent and nothing fails, yet the flag still records the report
// as not visible.
TEST_F(PageEventsTest, EventWithoutMainWindowIsLost) {
  auto empty = std::make_shared<FakeShell>();
  send_page_event(empty, "info", nullptr);  // must not crash
  report_visibility(empty, false);
  EXPECT_EQ(visibility_flag().load(), 0);
  report_visibility(empty, false);
  EXPECT_TRUE(empty->log().empty());
}

// Visible means shown, not minimized and focused; if the minimized query fails, the window counts
// as restored.
TEST_F(PageEventsTest, VisibilityNeedsShownRestoredAndFocused) {
  struct Case {
    bool visible, minimized, focused, fail_min;
    bool want;
  };
  const Case cases[] = {
      {true, false, true, false, true}, {true, false, false, false, false},
      {true, true, true, false, false}, {false, false, true, false, false},
      {true, false, true, true, true},  // a failed minimised query counts as restored
  };
  for (const Case& c : cases) {
    visibility_flag().store(2);
    main->visible = c.visible;
    main->minimized = c.minimized;
    main->focused = c.focused;
    main->fail_minimized_query = c.fail_min;
    const auto before = scripts().size();
    report_visibility(shell, false);
    ASSERT_EQ(scripts().size(), before + 1);
    EXPECT_EQ(scripts().back(), page_event_script("visible", common::Json{{"visible", c.want}}));
  }
}

// Traced: the first report is sent (1), the same state is skipped, a forced report is resent (2),
// and losing focus changes the value (3) and drops the flag to 0.
TEST_F(PageEventsTest, ReportsOnlyChangesUnlessForced) {
  main->focused = true;
  report_visibility(shell, false);  // first report always goes out
  report_visibility(shell, false);
  EXPECT_EQ(scripts().size(), 1u);
  report_visibility(shell, true);
  EXPECT_EQ(scripts().size(), 2u);
  main->focused = false;
  report_visibility(shell, false);
  EXPECT_EQ(scripts().size(), 3u);
  EXPECT_EQ(visibility_flag().load(), 0);
}

TEST_F(PageEventsTest, ShowMainWindowRestoresShowsFocusesInOrder) {
  main->visible = false;
  main->minimized = true;
  // fail_operations makes each window step fail, and the log shows that no failure stops the steps
  // after it.
  main->fail_operations = true;  // every step still runs
  show_main_window(shell);
  const auto log = shell->log();
  // The build entry comes from SetUp; the eval is the visibility report sent after focusing.
  const std::vector<std::string> want = {"build main ", "main.unminimize", "main.show",
                                         "main.focus", "main.eval"};
  EXPECT_EQ(log, want);
  EXPECT_EQ(scripts().size(), 1u);  // the first report
}

}  // namespace
}  // namespace ql::app
