/*
 * Tests run_app, which takes a shell backend and a factory of platform layers and returns a
 * process exit code. Each test builds a FakeBackend and may set one of its switches, a second
 * instance or a build error. It then checks what run_app left behind: the context handed to the
 * shell, the builder's autostart arguments, the window and tray that setup made, or the text
 * written to stderr.
 */
#include "app/run_app.h"

#include <gtest/gtest.h>

#include "app/env_guard.h"
#include "platform/desktop/fake/fake_desktop.h"
#include "platform/loopback/fake/fake_loopback.h"
#include "platform/system/fake/fake_system.h"
#include "platform/shell/fake/fake_shell.h"

namespace ql::app {
namespace {

using platform::fake::FakeBackend;

// Returns a factory, not the layers themselves: each call of the returned lambda makes a new set
// of shared desktop, loopback and system layers.
MakePlatformLayers fake_layers() {
  return [] {
    return PlatformLayers{std::make_shared<platform::fake::FakeDesktop>(),
                          std::make_shared<platform::fake::FakeLoopback>(),
                          std::make_shared<platform::fake::FakeSystem>()};
  };
}

TEST(RunApp, HandsTheShellItsContextAndRunsSetup) {
  testing::EnvGuard env;
  // Unsets the base-URL override so setup uses its default start page. The guard restores the
  // variable when the test ends.
  env.set("QLCHATS_BASE", std::nullopt);
  FakeBackend backend;
  EXPECT_EQ(run_app(backend, fake_layers()), 0);
  ASSERT_TRUE(backend.context);
  EXPECT_EQ(backend.context->app_id, "com.quillory.chats");
  EXPECT_EQ(backend.context->package_version, "1.0.18");
  ASSERT_TRUE(backend.context->default_icon);
  EXPECT_EQ(backend.context->default_icon->width, 32u);
  EXPECT_EQ(backend.context->page_scripts.size(), 4u);
  EXPECT_TRUE(backend.context->asset_get("/index.html"));
  EXPECT_EQ(backend.builder->autostart_args, std::vector<std::string>{"--hidden"});
  ASSERT_TRUE(backend.shell->window("main"));
  EXPECT_TRUE(backend.shell->tray());
  EXPECT_EQ(backend.context->asset_paths, std::vector<std::string>{"/index.html"});
  // The access check admits the chat page in "main" and nothing in "web".
  const std::string chat = "https://chats.quillory.com/?as=1";
  EXPECT_TRUE(
      backend.context->access_check("cap_sources", platform::PageCaller{"main", false, chat}));
  EXPECT_EQ(backend.context->access_check("cap_sources", platform::PageCaller{"web", false, chat})
                .error(),
            "Command cap_sources not allowed by ACL");
}

TEST(RunApp, SecondStartEndsWithZeroBeforeSetup) {
  FakeBackend backend;
  // A backend that reports a second instance makes run_app return 0 before setup runs, so no shell
  // is ever created.
  backend.second_instance = true;
  EXPECT_EQ(run_app(backend, fake_layers()), 0);
  EXPECT_FALSE(backend.shell);
}

TEST(RunApp, BuildFailureEndsWith101AndTheMessage) {
  FakeBackend backend;
  backend.build_error = "no display";
  ::testing::internal::CaptureStderr();
  // 101 marks a failed build. The message is the build error after a fixed prefix, followed by a
  // newline.
  EXPECT_EQ(run_app(backend, fake_layers()), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "не удалось запустить Quillory Чаты: no display\n");
}

}  // namespace
}  // namespace ql::app
