/*
 * Tests NavigationGestures, which remembers per address whether a navigation began with a user
 * gesture and hands that flag out once; the test drives time through the injected clock. An entry
 * expires after kKeep. It is pushed out by kMaxEntries newer navigations. A navigation without a
 * gesture to the same address leaves an earlier gesture in place.
 */
#include "platform/shell/gtk/navigation_gestures.h"

#include <gtest/gtest.h>

namespace ql::platform::gtk {
namespace {

TEST(NavigationGestures, KeepsTheGestureUntilTheResponseOnceAndForAWhile) {
  auto now = std::chrono::steady_clock::time_point{};
  NavigationGestures gestures([&] { return now; });

  gestures.remember("https://a.test/", true);
  gestures.remember("https://b.test/", false);
  EXPECT_FALSE(gestures.user_gesture("https://b.test/"));
  EXPECT_FALSE(gestures.user_gesture("https://c.test/")) << "never started";
  EXPECT_TRUE(gestures.user_gesture("https://a.test/"));
  EXPECT_FALSE(gestures.user_gesture("https://a.test/")) << "used once";

  // A script's navigation to the same address does not take the user's gesture away.
  gestures.remember("https://a.test/", true);
  gestures.remember("https://a.test/", false);
  EXPECT_TRUE(gestures.user_gesture("https://a.test/"));

  gestures.remember("https://late.test/", true);
  now += NavigationGestures::kKeep + std::chrono::seconds(1);
  EXPECT_FALSE(gestures.user_gesture("https://late.test/")) << "too old";

  gestures.remember("https://first.test/", true);
  for (std::size_t i = 0; i < NavigationGestures::kMaxEntries; ++i)
    gestures.remember("https://frame.test/", false);
  EXPECT_FALSE(gestures.user_gesture("https://first.test/")) << "pushed out by newer navigations";
}

}  // namespace
}  // namespace ql::platform::gtk
