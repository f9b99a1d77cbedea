/*
 * Tests the window and tray event handlers that setup_app installs. It raises events on the fake
 * main window and tray, then checks window state, the scripts sent to the page, notifications and
 * the exit code. A fixture runs setup before each test and resets two process-wide atomic flags
 * that the handlers keep between calls.
 */
#include "app/window_events.h"

#include <gtest/gtest.h>

#include "app/flags.h"
#include "app/page_events.h"
#include "app/setup.h"
#include "platform/shell/fake/fake_shell.h"

namespace ql::app {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayEventKind;
using platform::WindowEventKind;
using platform::fake::FakeShell;

class WindowEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags are global and outlive a test. Storing the starting values keeps one test's
    // closes or notices from leaking into the next.
    visibility_flag().store(2);
    tray_notice_flag().store(0);
    shell = std::make_shared<FakeShell>();
    platform::IconImage icon{std::vector<std::uint8_t>(32 * 32 * 4, 255), 32, 32};
    ASSERT_TRUE(setup_app(shell, "1.0.18", icon));
    main = shell->window("main");
    main->focused = true;
  }
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<platform::fake::FakeWebviewWindow> main;
};

TEST_F(WindowEventsTest, CloseHidesAndNotifiesOncePerRun) {
  EXPECT_TRUE(main->raise(WindowEventKind::kCloseRequested));
  EXPECT_FALSE(main->visible);
  // The page learns of the change through a script built by page_event_script, the same helper
  // that builds the expected text here.
  EXPECT_EQ(shell->main_scripts().back(),
            page_event_script("visible", common::Json{{"visible", false}}));
  ASSERT_EQ(shell->notifications().size(), 1u);
  EXPECT_EQ(shell->notifications()[0].first, "Quillory Чаты работают в трее");
  EXPECT_EQ(
      shell->notifications()[0].second,
      "Звонки и сообщения продолжат приходить. Выйти совсем — правой кнопкой по значку возле часов.");
  // Showing the window again does not reset the once-per-run notice, so the second close hides the
  // window without a notification.
  show_main_window(shell);
  EXPECT_TRUE(main->raise(WindowEventKind::kCloseRequested));
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(shell->notifications().size(), 1u);
}

TEST_F(WindowEventsTest, FailedNoticeStillCountsAsShown) {
  shell->fail_notifications = true;
  // The failed first notice still marks the notice as shown. The second close, with notifications
  // working again, sends nothing.
  main->raise(WindowEventKind::kCloseRequested);
  shell->fail_notifications = false;
  main->raise(WindowEventKind::kCloseRequested);
  EXPECT_TRUE(shell->notifications().empty());
}

TEST_F(WindowEventsTest, ResizeAndFocusReportVisibility) {
  main->raise(WindowEventKind::kResized);
  // A resize and a focus change each send one script to the page; a move sends none.
  EXPECT_EQ(shell->main_scripts().size(), 1u);
  main->raise(WindowEventKind::kFocusChanged, false);
  EXPECT_EQ(shell->main_scripts().size(), 2u);
  main->raise(WindowEventKind::kMoved);
  EXPECT_EQ(shell->main_scripts().size(), 2u);
}

TEST_F(WindowEventsTest, TrayShowsOnlyOnReleasedLeftClick) {
  struct Case {
    TrayEventKind kind;
    MouseButton button;
    ButtonState state;
    bool shows;
  };
  const Case cases[] = {
      {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp, true},
      {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kDown, false},
      {TrayEventKind::kClick, MouseButton::kRight, ButtonState::kUp, false},
      {TrayEventKind::kClick, MouseButton::kMiddle, ButtonState::kUp, false},
      {TrayEventKind::kDoubleClick, MouseButton::kLeft, ButtonState::kUp, false},
      {TrayEventKind::kEnter, MouseButton::kLeft, ButtonState::kUp, false},
      {TrayEventKind::kMove, MouseButton::kLeft, ButtonState::kUp, false},
      {TrayEventKind::kLeave, MouseButton::kLeft, ButtonState::kUp, false},
  };
  for (const Case& c : cases) {
    // The window is hidden before each case, so visible becomes true only for an event that shows
    // it.
    main->visible = false;
    shell->tray()->on_icon_event({c.kind, c.button, c.state, "tray"});
    EXPECT_EQ(main->visible, c.shows);
  }
}

TEST_F(WindowEventsTest, MenuOpenQuitAndUnknown) {
  main->visible = false;
  // Menu ids must match exactly. "Open" and "quit " with a trailing space are ignored: they
  // neither show the window nor set an exit code.
  shell->tray()->on_menu_event("Open");
  shell->tray()->on_menu_event("quit ");
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(shell->exit_code());
  shell->tray()->on_menu_event("open");
  EXPECT_TRUE(main->visible);
  shell->tray()->on_menu_event("quit");
  // "quit" asks the shell to exit with code 0.
  EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(WindowEventsTest, SecondStartShowsWindowEvenWithHidden) {
  main->visible = false;
  main->minimized = true;
  // A second start shows, restores and focuses the main window even when its arguments carry
  // --hidden.
  on_second_instance(shell, {"/usr/bin/quillory-chats", "--hidden"}, "/");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
}

}  // namespace
}  // namespace ql::app
