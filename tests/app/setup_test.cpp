/*
 * Tests setup_app, which reads the environment and the command-line arguments, builds the main
 * webview window and the tray on a FakeShell, and returns success or a SetupError with a kind and
 * a message. The tests check the window and tray configs it produced and the exact --hidden rule.
 * They also check the order of failures: a bad start URL or a missing icon stops setup before any
 * window exists, while failing window or tray builds come back as errors of the other kind.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "app/env_guard.h"
#include "app/policies.h"
#include "platform/shell/fake/fake_shell.h"

namespace ql::app {
namespace {

using platform::fake::FakeShell;

// A 32×32 opaque white icon: four bytes per pixel, every byte 255.
const platform::IconImage kIcon{std::vector<std::uint8_t>(32 * 32 * 4, 255), 32, 32};

TEST(SetupApp, BuildsMainWindowAndTray) {
  testing::EnvGuard env;
  env.set("QLCHATS_BASE", std::nullopt);
  // The space in "x y" shows that the query parameter is percent-encoded; it becomes %20 in the
  // URL checked below.
  env.set("QLCHATS_AS", "x y");
  auto shell = std::make_shared<FakeShell>();
  ASSERT_TRUE(setup_app(shell, "1.0.18", kIcon));
  auto main = shell->window("main");
  ASSERT_TRUE(main);
  const platform::WindowConfig& c = main->config();
  EXPECT_EQ(c.url, "https://chats.quillory.com/?as=x%20y");
  EXPECT_EQ(c.title, "Quillory Чаты");
  EXPECT_EQ(c.inner_width, 1100);
  EXPECT_EQ(c.inner_height, 760);
  EXPECT_EQ(c.min_inner_size, std::make_optional(std::make_pair(380.0, 520.0)));
  EXPECT_TRUE(c.visible);
  ASSERT_TRUE(c.background);
  EXPECT_EQ(c.background->r, 5);
  EXPECT_EQ(c.background->g, 11);
  EXPECT_EQ(c.background->b, 24);
  EXPECT_EQ(c.background->a, 255);
  ASSERT_TRUE(c.user_agent);
  EXPECT_TRUE(c.user_agent->ends_with(" QuilloryChatsApp/1.0.18"));
  // Only the presence of the navigation, new-window and permission callbacks is checked here.
  EXPECT_TRUE(c.on_navigation && c.on_new_window && c.on_permission_request);

  const platform::TrayConfig* tray = shell->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "tray");
  EXPECT_EQ(tray->tooltip, "Quillory Чаты");
  EXPECT_FALSE(tray->show_menu_on_left_click);
  ASSERT_EQ(tray->menu.size(), 2u);
  EXPECT_EQ(tray->menu[0].id, "open");
  EXPECT_EQ(tray->menu[0].text, "Открыть Quillory Чаты");
  EXPECT_EQ(tray->menu[1].id, "quit");
  EXPECT_EQ(tray->menu[1].text, "Выйти");
  EXPECT_TRUE(tray->menu[0].enabled && tray->menu[1].enabled);
  EXPECT_EQ(tray->icon->width, 32u);
}

TEST(SetupApp, HiddenOnlyForTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  // Only an element equal to "--hidden" hides the window, wherever it sits, even first. A case
  // change, a trailing space, one dash or an attached value does not hide it. The tray is built in
  // every case.
  const Case cases[] = {
      {{"/bin/q", "--hidden"}, true},           {{"--hidden"}, true},
      {{"/bin/q", "x", "--hidden", "y"}, true}, {{"/bin/q", "--Hidden"}, false},
      {{"/bin/q", "--hidden "}, false},         {{"/bin/q", "-hidden"}, false},
      {{"/bin/q", "--hidden=1"}, false},
  };
  for (const Case& c : cases) {
    auto shell = std::make_shared<FakeShell>(c.args);
    ASSERT_TRUE(setup_app(shell, "1.0.18", kIcon));
    // The last argument is streamed on failure to tell the cases apart.
    EXPECT_EQ(shell->window("main")->config().visible, !c.hidden) << c.args.back();
    EXPECT_TRUE(shell->tray());
  }
}

TEST(SetupApp, StopsOnBadStartUrlBeforeAnyWindow) {
  // The three bases are empty, lacking a scheme, and a scheme without a host. A fresh EnvGuard on
  // each pass restores the variable before the next pass.
  for (const char* base : {"", "chats.quillory.com", "https://"}) {
    testing::EnvGuard env;
    env.set("QLCHATS_BASE", base);
    auto shell = std::make_shared<FakeShell>();
    auto done = setup_app(shell, "1.0.18", kIcon);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, SetupError::Kind::kFatal);
    EXPECT_TRUE(done.error().message.starts_with("url: ")) << done.error().message;
    EXPECT_FALSE(shell->window("main"));
  }
}

TEST(SetupApp, MissingIconIsFatalAndBuildErrorsAreReturned) {
  auto shell = std::make_shared<FakeShell>();
  auto done = setup_app(shell, "1.0.18", std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SetupError::Kind::kFatal);
  EXPECT_EQ(done.error().message, "icon");

  auto failing = std::make_shared<FakeShell>();
  failing->fail_window_build = true;
  done = setup_app(failing, "1.0.18", kIcon);
  ASSERT_FALSE(done);
  // Window and tray build failures come back as kError, unlike the fatal URL and icon checks.
  EXPECT_EQ(done.error().kind, SetupError::Kind::kError);

  auto no_tray = std::make_shared<FakeShell>();
  no_tray->fail_tray_build = true;
  done = setup_app(no_tray, "1.0.18", kIcon);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, SetupError::Kind::kError);
}

}  // namespace
}  // namespace ql::app
