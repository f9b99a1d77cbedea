/*
 * Checks where navigation from the main window may go, which URLs are handed to the system and
 * under what gesture and rate rules, which permissions are granted, and how the separate web
 * window is reused and titled. Each navigation case runs on its own fake shell with a
 * SystemOpenerGate managed on it, since without a gate nothing reaches the system.
 */
#include "app/policies.h"

#include <gtest/gtest.h>

#include "app/env_guard.h"
#include "app/setup.h"
#include "app/system_opener.h"
#include "app/web_window.h"
#include "platform/shell/fake/fake_shell.h"

namespace ql::app {
namespace {

using platform::fake::FakeShell;

// kSystem means the URL was handed to the system opener, kStartPage that the main window was sent
// to the start address, and kDropped that neither happened.
enum class Outcome { kAllow, kSystem, kStartPage, kDropped };

TEST(NavigationPolicy, Table) {
  struct Case {
    const char* url;
    const char* base;  // QLCHATS_BASE, nullptr = unset
    Outcome want;
  };
  // The chat service host is allowed on any port, its subdomains and look-alike suffixes go to the
  // system, and the bare site root, also with www or a query, loads the start page. An http
  // localhost base also admits localhost on another port under https, an https base does not admit
  // plain http, and a base on another host admits nothing. mailto and tel go to the system, while
  // file, ftp and other unlisted schemes are dropped.
  const Case cases[] = {
      {"ql://localhost/index.html", nullptr, Outcome::kAllow},
      {"about:blank", nullptr, Outcome::kAllow},
      {"data:text/html,hi", nullptr, Outcome::kAllow},
      {"blob:https://chats.quillory.com/uuid", nullptr, Outcome::kAllow},
      {"https://chats.quillory.com/room/1?x#y", nullptr, Outcome::kAllow},
      {"http://chats.quillory.com:8080/", nullptr, Outcome::kAllow},
      {"https://login.quillory.com/auth", nullptr, Outcome::kAllow},
      {"https://accounts.idprovider.com/o/oauth2", nullptr, Outcome::kAllow},
      {"http://ql.localhost/", nullptr, Outcome::kAllow},
      {"https://evil.chats.quillory.com/", nullptr, Outcome::kSystem},
      {"https://chats.quillory.com.evil.com/", nullptr, Outcome::kSystem},
      {"https://quillory.com/", nullptr, Outcome::kStartPage},
      {"https://www.quillory.com", nullptr, Outcome::kStartPage},
      {"https://quillory.com/?utm=1", nullptr, Outcome::kStartPage},
      {"https://quillory.com/pricing", nullptr, Outcome::kSystem},
      {"http://localhost:3100/", nullptr, Outcome::kSystem},
      {"http://localhost:3100/", "http://localhost:3100", Outcome::kAllow},
      {"https://localhost:9999/x", "http://localhost:3100", Outcome::kAllow},
      {"http://localhost:3100/", "https://localhost:3100", Outcome::kSystem},
      {"https://example.org/", "https://example.org", Outcome::kSystem},
      {"mailto:a@b.c", nullptr, Outcome::kSystem},
      {"tel:+123", nullptr, Outcome::kSystem},
      {"file:///etc/passwd", nullptr, Outcome::kDropped},
      {"ftp://example.org/", nullptr, Outcome::kDropped},
      {"steam://run/1", nullptr, Outcome::kDropped},
  };
  // Each case gets a fresh environment and shell, and the outcome is read off in order: allowed,
  // then an opened URL, then a start-page load within two seconds, else dropped.
  for (const Case& c : cases) {
    testing::EnvGuard env;
    env.set("QLCHATS_BASE", c.base ? std::optional<std::string>(c.base) : std::nullopt);
    env.set("QLCHATS_AS", std::nullopt);
    auto shell = std::make_shared<FakeShell>();
    platform::WindowConfig config;
    config.label = "main";
    ASSERT_TRUE(shell->webview_window_build(config));
    shell->manage(std::make_shared<SystemOpenerGate>());
    auto url = common::url_parse(c.url);
    ASSERT_TRUE(url) << c.url;
    const bool allowed = allow_navigation(shell, *url, platform::NavigationFacts{});
    Outcome got = Outcome::kDropped;
    if (allowed) {
      got = Outcome::kAllow;
    } else if (!shell->opened_urls().empty()) {
      got = Outcome::kSystem;
      EXPECT_EQ(shell->opened_urls()[0], url->href);
    } else if (shell->wait_until([&] { return shell->window("main")->current_url != ""; }, 2000)) {
      got = Outcome::kStartPage;
      // With both variables unset, the start address is the chat service root.
      EXPECT_EQ(shell->window("main")->current_url, "https://chats.quillory.com/");
    }
    EXPECT_EQ(got, c.want) << c.url << " base=" << (c.base ? c.base : "-");
  }
}

TEST(NewWindowPolicy, MainOpensSafeSchemesWithTheSystem) {
  auto shell = std::make_shared<FakeShell>();
  shell->manage(std::make_shared<SystemOpenerGate>());
  const platform::NavigationFacts clicked{.user_gesture = true, .maybe_frame = true};
  // Both calls carry a gesture; the https address opens through the system, and the file address
  // does not.
  on_main_new_window(shell, *common::url_parse("https://chats.quillory.com/x"), clicked);
  on_main_new_window(shell, *common::url_parse("file:///etc/passwd"), clicked);
  EXPECT_EQ(shell->opened_urls(), std::vector<std::string>{"https://chats.quillory.com/x"});
}

// What may be a frame's reaches the system only with the user's gesture; the top-level page's own
// navigations need none. Never more than three a second, through navigations and new-window
// requests alike.
TEST(SystemOpener, FramesNeedTheUsersGestureAndAllKeepToThreeASecond) {
  // The gate reads time from this clock, so the test moves time by hand.
  auto now = std::chrono::steady_clock::time_point{};
  auto shell = std::make_shared<FakeShell>();
  platform::WindowConfig config;
  config.label = "main";
  ASSERT_TRUE(shell->webview_window_build(config));
  shell->manage(std::make_shared<SystemOpenerGate>([&] { return now; }));
  const platform::NavigationFacts scripted{.user_gesture = false, .maybe_frame = true};
  const platform::NavigationFacts clicked{.user_gesture = true, .maybe_frame = true};
  const platform::NavigationFacts top_level{.user_gesture = false, .maybe_frame = false};
  const auto mail = *common::url_parse("mailto:a@b.test");
  const auto web = *common::url_parse("https://example.org/");

  // Possibly from a frame and without a gesture: the navigation is refused and nothing opens for
  // it or for the new window.
  EXPECT_FALSE(allow_navigation(shell, mail, scripted));
  on_main_new_window(shell, web, scripted);
  EXPECT_TRUE(shell->opened_urls().empty()) << "maybe a frame's, no gesture: nothing opens";

  // Forty clicked requests at the same instant: only the first three open, in the order made, and
  // each navigation is still cancelled in the page.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(allow_navigation(shell, mail, clicked));  // cancelled in the page either way
    on_main_new_window(shell, web, clicked);
  }
  EXPECT_EQ(
      shell->opened_urls(),
      (std::vector<std::string>{"mailto:a@b.test", "https://example.org/", "mailto:a@b.test"}));
  now += std::chrono::milliseconds(999);
  // 999 ms after the first opening, all three openings still fall within the last second, so this
  // one is dropped.
  EXPECT_FALSE(allow_navigation(shell, web, top_level));
  EXPECT_EQ(shell->opened_urls().size(), 3u) << "still within the same second";
  // At exactly one second the first opening leaves the count, which frees one place.
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(allow_navigation(shell, web, top_level));
  EXPECT_EQ(shell->opened_urls().size(), 4u)
      << "the first one's second is over; the page's own needs no gesture";
}

TEST(SystemOpener, NothingOpensWithoutAGate) {
  auto shell = std::make_shared<FakeShell>();
  on_main_new_window(shell, *common::url_parse("https://example.org/"),
                     platform::NavigationFacts{});
  EXPECT_TRUE(shell->opened_urls().empty());
}

TEST(PermissionPolicy, GrantsMediaNotificationsClipboardAutoplay) {
  using K = platform::PermissionKind;
  // Microphone, camera, notifications, clipboard read and autoplay are allowed; every other kind
  // gets kDefault.
  for (K kind : {K::kMicrophone, K::kCamera, K::kNotifications, K::kClipboardRead, K::kAutoplay}) {
    EXPECT_EQ(on_main_permission_request(kind), platform::PermissionAnswer::kAllow);
  }
  for (K kind :
       {K::kUnknown, K::kGeolocation, K::kOtherSensors, K::kMultipleAutomaticDownloads,
        K::kFileReadWrite, K::kLocalFonts, K::kMidiSysex, K::kWindowManagement, K::kOther}) {
    EXPECT_EQ(on_main_permission_request(kind), platform::PermissionAnswer::kDefault);
  }
}

TEST(WebWindow, ReusesFollowsNewWindowsAndTitles) {
  auto shell = std::make_shared<FakeShell>();
  // The first open builds the web window, titled with the host and the app's title, with a minimum
  // inner size of 360 by 400.
  open_web_window(shell, *common::url_parse("https://a.example/"));
  auto web = shell->window("web");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->config().title, "a.example — Quillory Чаты");
  EXPECT_EQ(web->config().min_inner_size, std::make_optional(std::make_pair(360.0, 400.0)));

  web->minimized = true;
  web->visible = false;
  // A second open reuses the same window: it navigates it and restores, shows and focuses it.
  open_web_window(shell, *common::url_parse("https://b.example/x"));
  EXPECT_EQ(web->current_url, "https://b.example/x");
  EXPECT_FALSE(web->minimized);
  EXPECT_TRUE(web->visible);
  EXPECT_TRUE(web->focused);

  // New-window requests inside the web window navigate that window for http and https and ignore
  // file URLs, never using the system.
  web->config().on_new_window(*common::url_parse("https://c.example/"), {});
  EXPECT_EQ(web->current_url, "https://c.example/");
  web->config().on_new_window(*common::url_parse("file:///etc/passwd"), {});
  EXPECT_EQ(web->current_url, "https://c.example/");
  EXPECT_TRUE(shell->opened_urls().empty());

  // An empty document title falls back to the host, so the window title becomes the host twice.
  web->config().on_document_title("");
  EXPECT_EQ(web->title, "c.example — c.example");
  web->config().on_document_title("Page");
  EXPECT_EQ(web->title, "Page — c.example");
}

}  // namespace
}  // namespace ql::app
