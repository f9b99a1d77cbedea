// Listing, thumbnails and sessions on screens of other colour depths than 24 (run on a 16-bit
// and on a 30-bit Xvfb screen): the picture keeps its colours, as precisely as the screen holds
// them, and sessions go on past their first frame.
#include <gtest/gtest.h>

#include <cmath>

#include "capture/frame_wait.h"
#include "capture/session.h"
#include "capture/sources.h"
#include "capture/thumbnail.h"
#include "platform/desktop/x11/desktop_x11.h"
// Xlib last: its macros clash with names in the headers above.
#include "desktop/capture_test_util.h"

namespace ql::platform::x11 {
namespace {

using ql::testing::decode_with_djpeg;
using ql::testing::DecodedPicture;
using ql::testing::TestWindow;

struct Colour {
  double r, g, b;
};

// One channel of an 8-bit colour as the screen stores it (`mask` wide) and shows it back.
std::pair<unsigned long, double> on_screen(unsigned long mask, int value) {
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const unsigned long top = mask >> shift;
  const unsigned long stored = std::lround(value * double(top) / 255.0);
  return {stored << shift, stored * 255.0 / double(top)};
}

// The screen's pixel for an 8-bit colour, and that colour as the screen shows it.
std::pair<unsigned long, Colour> screen_pixel(Display* d, int r, int g, int b) {
  const Visual* v = DefaultVisual(d, DefaultScreen(d));
  const auto [rp, rs] = on_screen(v->red_mask, r);
  const auto [gp, gs] = on_screen(v->green_mask, g);
  const auto [bp, bs] = on_screen(v->blue_mask, b);
  return {rp | gp | bp, {rs, gs, bs}};
}

// Within what JPEG's quantisation of a flat saturated colour moves it (up to 4 levels at the
// thumbnails' quality 70); a wrong mask, shift or scale moves it by far more.
void expect_colour(const DecodedPicture& p, const Colour& c) {
  SCOPED_TRACE("picture " + std::to_string(p.mean(0)) + " " + std::to_string(p.mean(1)) + " " +
               std::to_string(p.mean(2)) + ", screen " + std::to_string(c.r) + " " +
               std::to_string(c.g) + " " + std::to_string(c.b));
  EXPECT_NEAR(p.mean(0), c.r, 6);
  EXPECT_NEAR(p.mean(1), c.g, 6);
  EXPECT_NEAR(p.mean(2), c.b, 6);
}

TEST(X11OtherDepths, ThumbnailsAndSessionsKeepTheirColours) {
  auto desktop = make_x11_desktop();
  Display* d = ql::testing::test_display();
  ASSERT_NE(DefaultDepth(d, DefaultScreen(d)), 24) << "run on a 16- or 30-bit screen";
  const auto [background, grey] = screen_pixel(d, 128, 128, 128);
  const auto [pixel, colour] = screen_pixel(d, 200, 120, 40);
  TestWindow screen_fill("fill", 0, 0, 1280, 800, background);
  TestWindow target("target", 100, 100, 320, 240, pixel);

  auto window = ql::testing::thumbnail_picture(*desktop, "w:" + std::to_string(target.id()));
  ASSERT_TRUE(window) << "a thumbnail of a window";
  EXPECT_EQ(window->width, 288);  // 320 x 240 fitted into 384 x 216
  {
    SCOPED_TRACE("window thumbnail");
    expect_colour(*window, colour);
  }
  auto monitor = capture::make_thumbnail(*desktop, "m:1");
  ASSERT_TRUE(monitor.is_string()) << "a thumbnail of the screen";

  capture::CaptureState state;
  ASSERT_TRUE(
      capture::start_capture(state, *desktop, "w:" + std::to_string(target.id()), 30, 1280, 720));
  auto first = capture::wait_frame(state, 0);
  ASSERT_TRUE(first) << first.error().text();
  auto picture = decode_with_djpeg(*first->jpeg);
  ASSERT_TRUE(picture);
  {
    SCOPED_TRACE("first frame");
    expect_colour(*picture, colour);
  }
  // The session goes on: a change shows in a later frame.
  const auto [blue_pixel, blue] = screen_pixel(d, 30, 60, 220);
  target.fill(blue_pixel);
  std::uint64_t seq = first->seq;
  std::optional<DecodedPicture> later;
  ASSERT_TRUE(ql::testing::eventually([&] {
    auto next = capture::wait_frame(state, seq);
    if (!next) return false;
    seq = next->seq;
    later = decode_with_djpeg(*next->jpeg);
    return later && later->mean(2) > 150;
  })) << "the session ended or never showed the change";
  expect_colour(*later, blue);

  ASSERT_TRUE(capture::start_capture(state, *desktop, "m:1", 30, 1280, 800));
  auto screen = capture::wait_frame(state, 0);
  ASSERT_TRUE(screen) << screen.error().text();
  auto whole = decode_with_djpeg(*screen->jpeg);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->width, 1280);
  EXPECT_NEAR(whole->mean(1), grey.g, 12) << "mostly the grey window";
  capture::stop_capture(state);
}

}  // namespace
}  // namespace ql::platform::x11
