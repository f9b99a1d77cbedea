// What every desktop backend promises, as one suite run against each backend: the fake (unit
// tests) and X11 on a private server (x11 tests).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/desktop/desktop.h"

namespace ql::platform::contract {

// A backend with the means to make and remove real top-level windows on it.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual Desktop& desktop() = 0;
  // A shown, opaque window of `w` x `h` pixels.
  virtual WindowHandle make_window(std::uint32_t w, std::uint32_t h) = 0;
  // Afterwards the handle must read as gone to the backend, as GoneAndImpossibleWindows checks.
  virtual void destroy_window(WindowHandle window) = 0;
};

// Accepts every frame and ignores closing; these tests only need a session that starts and stops.
class NoFrames final : public FrameHandler {
 public:
  std::expected<void, std::string> handle_frame(FrameSource&) override { return {}; }
  void handle_closed() override {}
};

template <typename Env>
class DesktopContract : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so windows made in one test do not reach the next.
  Env env;
};

TYPED_TEST_SUITE_P(DesktopContract);

TYPED_TEST_P(DesktopContract, MonitorsAreStableAndNonEmpty) {
  auto first = this->env.desktop().monitors();
  auto second = this->env.desktop().monitors();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  ASSERT_FALSE(first->empty());
  // Two calls must agree in count and in the order of backend_id, and every area must have
  // positive width and height.
  ASSERT_EQ(first->size(), second->size());
  for (std::size_t i = 0; i < first->size(); ++i) {
    const Rect& a = (*first)[i].area;
    EXPECT_GT(a.right, a.left);
    EXPECT_GT(a.bottom, a.top);
    EXPECT_EQ((*first)[i].backend_id, (*second)[i].backend_id);
  }
}

TYPED_TEST_P(DesktopContract, LiveWindowFactsAndGrab) {
  Desktop& d = this->env.desktop();
  const WindowHandle window = this->env.make_window(120, 80);
  const WindowFacts facts = d.window_facts(window);
  EXPECT_TRUE(facts.exists);
  EXPECT_TRUE(facts.is_visible);
  EXPECT_TRUE(facts.has_client_rect);
  EXPECT_FALSE(facts.is_child);
  EXPECT_FALSE(facts.is_minimised);
  ASSERT_TRUE(facts.rect);
  // Width and height come from right minus left and bottom minus top, and must match make_window's
  // size.
  EXPECT_EQ(facts.rect->right - facts.rect->left, 120);
  EXPECT_EQ(facts.rect->bottom - facts.rect->top, 80);
  bool listed = false;
  for (WindowHandle w : d.top_level_windows()) listed |= w == window;
  EXPECT_TRUE(listed);

  auto picture = d.grab({GrabKind::kWindow, window, {0, 0, 120, 80}});
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 120u);
  EXPECT_EQ(picture->height, 80u);
  // Four bytes per pixel with no row padding: 120 * 80 * 4 = 38400.
  ASSERT_EQ(picture->bytes.size(), 120u * 80 * 4);
  for (std::size_t i = 3; i < picture->bytes.size(); i += 4) {
    ASSERT_EQ(picture->bytes[i], 0xFF) << "opaque pictures carry 0xFF in the fourth byte";
  }
  // Lent instead of handed over: the same picture, rows without padding.
  const bool lent =
      d.grab_lent({GrabKind::kWindow, window, {0, 0, 120, 80}}, [&](const FramePixels& px) {
        ASSERT_EQ(px.width, 120u);
        ASSERT_EQ(px.height, 80u);
        ASSERT_EQ(px.row_pitch, 120u * 4);
        EXPECT_EQ(px.order, ChannelOrder::kBgra);
        for (std::size_t i = 0; i < picture->bytes.size(); ++i) {
          // Only the first three bytes of each pixel are compared; the fourth may differ from the
          // owned picture.
          if (i % 4 != 3) {
            ASSERT_EQ(px.data[i], picture->bytes[i]) << i;
          }
        }
      });
  EXPECT_TRUE(lent);

  auto control = d.start_session(
      {{CaptureItemKind::kWindow, window, {}}, true, [] { return std::make_unique<NoFrames>(); }});
  ASSERT_TRUE(control) << control.error().text();
  // The handler exists by the time start_session returns.
  EXPECT_NE(control->shared()->handler, nullptr);
  control->stop_and_join();
  EXPECT_TRUE(control->shared()->stop.load());
}

TYPED_TEST_P(DesktopContract, GoneAndImpossibleWindows) {
  Desktop& d = this->env.desktop();
  const WindowHandle window = this->env.make_window(64, 64);
  this->env.destroy_window(window);
  // The destroyed handle, the same value with bit 32 set, and zero: none may resolve to a window.
  for (WindowHandle w : {window, window + (std::uint64_t{1} << 32), std::uint64_t{0}}) {
    EXPECT_FALSE(d.window_facts(w).exists) << w;
    EXPECT_FALSE(d.grab({GrabKind::kWindow, w, {0, 0, 64, 64}})) << w;
    EXPECT_FALSE(d.grab_lent({GrabKind::kWindow, w, {0, 0, 64, 64}}, [](const FramePixels&) {
      ADD_FAILURE();
    })) << w;
    auto control = d.start_session(
        {{CaptureItemKind::kWindow, w, {}}, true, [] { return std::make_unique<NoFrames>(); }});
    ASSERT_FALSE(control) << w;
    // Starting a session on any of them fails with kItemConvertFailed.
    EXPECT_EQ(control.error().kind, StartError::Kind::kItemConvertFailed);
  }
}

REGISTER_TYPED_TEST_SUITE_P(DesktopContract, MonitorsAreStableAndNonEmpty, LiveWindowFactsAndGrab,
                            GoneAndImpossibleWindows);

}  // namespace ql::platform::contract
