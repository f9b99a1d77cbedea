// The X11 desktop on a bare Xvfb server without a window manager.
#include <gtest/gtest.h>

#include "capture/frame_wait.h"
#include "capture/session.h"
#include "capture/sources.h"
#include "capture/thumbnail.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/x11/desktop_x11.h"
// Xlib last: its macros clash with names in the headers above.
#include "desktop/capture_test_util.h"
#include "platform/desktop/x11/queries_x11.h"

namespace ql::platform::x11 {
namespace {

using ql::testing::ChildProgram;
using ql::testing::decode_with_djpeg;
using ql::testing::eventually;
using ql::testing::TestWindow;

// xlogo is another program and is listed. The green window belongs to this process, which is taken
// as the program here, so it must not be listed.
TEST(X11DesktopWithoutWindowManager, ListsGrabsAndCapturesMappedWindows) {
  auto desktop = make_desktop();  // the build's backend, here X11
  ChildProgram xlogo({"xlogo", "-geometry", "200x200+600+100"});
  TestWindow green("plain green", 50, 60, 320, 240, 0x00FF00);
  common::Json list;
  std::string xlogo_id;
  // Polls until an item titled "xlogo" appears. The last list is kept for the failure message and
  // for the checks below.
  ASSERT_TRUE(eventually([&] {
    list = capture::list_sources(*desktop);
    for (const auto& item : list) {
      if (item["title"] == "xlogo") xlogo_id = item["id"];
    }
    return !xlogo_id.empty();
  })) << list.dump();
  // Window sources are named "w:" followed by the X window number, the same scheme the listing
  // uses.
  const std::string green_id = "w:" + std::to_string(green.id());
  for (const auto& item : list) {
    if (item["id"] == xlogo_id) {
      EXPECT_EQ(item["w"], 200);
      EXPECT_EQ(item["h"], 200);
      EXPECT_EQ(item["app"], "xlogo") << "no _NET_WM_PID: the X server names the process";
    }
    EXPECT_NE(item["id"], green_id) << "a window of this process is the program's own";
  }

  // The 200x200 window comes back at its full size.
  auto logo = ql::testing::thumbnail_picture(*desktop, xlogo_id);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 200);
  EXPECT_EQ(logo->height, 200);

  capture::CaptureState state;
  // Captures at 30 frames per second, fitted within 320x180. The 320x240 window is scaled by
  // 180/240 = 0.75 and becomes 240x180, as checked below.
  ASSERT_TRUE(capture::start_capture(state, *desktop, green_id, 30, 320, 180));
  // Passing 0 as the last sequence number seen asks for the first frame the session publishes.
  auto frame = capture::wait_frame(state, 0);
  ASSERT_TRUE(frame);
  auto picture = decode_with_djpeg(*frame->jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 240);
  EXPECT_EQ(picture->height, 180);
  // Channel 1 is green, so a mean above 200 shows the window's colour came through.
  EXPECT_GT(picture->mean(1), 200);
  green.destroy();
  // Destroying the captured window must end the session; waiting past the last frame's sequence
  // number then fails.
  EXPECT_FALSE(ql::testing::wait_until_ended(state, frame->seq));
  // Called even after the session has ended, so the session's state is cleaned up.
  capture::stop_capture(state);
}

// Once the window manager has gone, its last client list stays on the root window; windows
// opened afterwards must be listed all the same.
TEST(X11DesktopWithoutWindowManager, WindowsOpenedAfterTheWindowManagerLeftAreListed) {
  // Tells the desktop that the program is the parent, so this process's test windows are listed
  // like other programs' windows.
  auto desktop = make_x11_desktop(ql::testing::program_other_than_the_test());
  Display* d = ql::testing::test_display();
  // openbox only; it is ended part way through the test.
  ChildProgram wm({"openbox", "--sm-disable"});
  // Waits until the root window's _NET_SUPPORTING_WM_CHECK holds exactly one window, the sign that
  // openbox has taken over. The property data is freed on every poll.
  ASSERT_TRUE(eventually([&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False),
                       0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return type == XA_WINDOW && count == 1;
  })) << "openbox did not start";
  // Checks whether a fresh listing has an entry with the id "w:<number>" for window w.
  auto listed = [&](Window w) {
    for (const auto& item : capture::list_sources(*desktop)) {
      if (item["id"] == "w:" + std::to_string(w)) return true;
    }
    return false;
  };
  TestWindow managed("while managed", 50, 50, 200, 150, 0x00FF00);
  // A window opened while openbox runs must be listed first, before the manager is ended.
  ASSERT_TRUE(eventually([&] { return listed(managed.id()); }));
  // After this, the root window keeps openbox's last client list. That list does not name the
  // window opened next.
  wm.end();
  TestWindow later("after the manager", 300, 50, 200, 150, 0x0000FF);
  EXPECT_TRUE(eventually([&] { return listed(later.id()); }))
      << capture::list_sources(*desktop).dump();
  // Windows on the stale list must keep being listed too.
  EXPECT_TRUE(listed(managed.id()));
}

// A window's X border lies outside its picture: grabs and frames show the inside only, where
// it is, and not a border's width up and to the left.
TEST(X11DesktopWithoutWindowManager, WindowBordersAreLeftOut) {
  auto desktop = make_desktop();
  Display* d = ql::testing::test_display();
  const int screen = DefaultScreen(d);
  // Green inside, a red 12-pixel border, and a white top-left quarter inside, so a shifted
  // picture shows red and a wrong share of white.
  const Window window =
      XCreateSimpleWindow(d, RootWindow(d, screen), 200, 150, 320, 240, 12, 0xFF0000, 0x00FF00);
  XStoreName(d, window, "bordered");
  XMapRaised(d, window);
  XSync(d, False);
  // Waits until the server shows the window, so the painting below is visible.
  ASSERT_TRUE(eventually([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(d, window, &a) && a.map_state == IsViewable;
  }));
  GC gc = XCreateGC(d, window, 0, nullptr);
  // Paints green everywhere, then white over the top-left 160x120 quarter. XSync makes sure the
  // server has drawn both before anything grabs the window.
  auto paint = [&] {
    XSetForeground(d, gc, 0x00FF00);
    XFillRectangle(d, window, gc, 0, 0, 320, 240);
    XSetForeground(d, gc, 0xFFFFFF);
    XFillRectangle(d, window, gc, 0, 0, 160, 120);
    XSync(d, False);
  };
  paint();
  // The quarter's share: red 0.25 x 255, green 255, blue 0.25 x 255.
  auto expect_inside = [](const ql::testing::DecodedPicture& p) {
    // A tolerance of 6 leaves room for JPEG error. Red in the picture, or a shifted share of
    // white, moves the red and blue means well outside it.
    EXPECT_NEAR(p.mean(0), 64, 6);
    EXPECT_NEAR(p.mean(1), 255, 6);
    EXPECT_NEAR(p.mean(2), 64, 6);
  };
  const std::string id = "w:" + std::to_string(window);
  auto picture = ql::testing::thumbnail_picture(*desktop, id);
  ASSERT_TRUE(picture);
  // Only the width is checked. It is smaller than 320, so the thumbnail is scaled down.
  EXPECT_EQ(picture->width, 288);
  {
    SCOPED_TRACE("thumbnail");
    expect_inside(*picture);
  }

  capture::CaptureState state;
  // The 1280x720 bound is larger than the window, so frames are not scaled. A frame that included
  // the border would be 320 + 2 × 12 = 344 wide, not 320.
  ASSERT_TRUE(capture::start_capture(state, *desktop, id, 30, 1280, 720));
  auto frame = capture::wait_frame(state, 0);
  ASSERT_TRUE(frame);
  auto decoded = decode_with_djpeg(*frame->jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 320);
  {
    SCOPED_TRACE("session frame");
    expect_inside(*decoded);
  }
  // The session is stopped before its window and the GC are destroyed. The final XSync makes the
  // server carry out the destruction before the next test.
  capture::stop_capture(state);
  XFreeGC(d, gc);
  XDestroyWindow(d, window);
  XSync(d, False);
}

}  // namespace
}  // namespace ql::platform::x11

namespace ql::platform::x11 {
namespace {

TEST(EdidMonitorName, ReadsTheNameDescriptor) {
  // A 128-byte EDID block, all zero apart from the descriptor copied in below.
  std::vector<unsigned char> edid(128, 0);
  // Descriptor 2 (offset 72) holds the monitor name, padded with a newline and blanks.
  const unsigned char name[] = {0,   0,   0,   0xFC, 0,   'D', 'E', 'L',  'L',
                                ' ', 'U', '2', '7',  '2', '0', 'Q', 0x0A, ' '};
  // The 18-byte display descriptor fills offsets 72 to 89. Its tag byte 0xFC at offset 75 marks a
  // monitor name. The text stops at the 0x0A, and the blanks after it are padding.
  std::copy(std::begin(name), std::end(name), edid.begin() + 72);
  EXPECT_EQ(edid_monitor_name(edid.data(), edid.size()), "DELL U2720Q");
  // Offset 75 is the descriptor's tag byte (72 + 3). Any tag other than 0xFC means the block gives
  // no name.
  edid[75] = 0xFF;  // a serial-number descriptor instead: no name
  EXPECT_EQ(edid_monitor_name(edid.data(), edid.size()), "");
  EXPECT_EQ(edid_monitor_name(edid.data(), 100), "");  // truncated block
}

}  // namespace
}  // namespace ql::platform::x11

#include "platform/desktop/x11/image_x11.h"

namespace ql::platform::x11 {
namespace {

// Every TrueColor layout reads as 8-bit blue, green, red, 0xFF; layouts that name no colours
// are refused with a reason.
TEST(PixelConverter, ReadsEveryTrueColorLayout) {
  // One pixel layout: its masks, its stored bytes, and the 8-bit red, green and blue the converter
  // must produce.
  struct Case {
    const char* name;
    int bits_per_pixel, byte_order;
    unsigned long red, green, blue;
    std::vector<std::uint8_t> pixel;  // one pixel's bytes as stored
    std::uint8_t r, g, b;
  };
  // Worked case "mid grey": bytes EF 7B read least significant first give 0x7BEF. Red is the top 5
  // bits, 15, and 15/31 × 255 rounds to 123. Green is the 6 middle bits, 31, and 31/63 × 255 gives
  // 125. In the "30-bit" case, 0x200003FF gives red 512, and 512/1023 × 255 gives 128.
  const Case cases[] = {
      {"16-bit 565, red", 16, LSBFirst, 0xF800, 0x07E0, 0x001F, {0x00, 0xF8}, 255, 0, 0},
      {"16-bit 565, green", 16, LSBFirst, 0xF800, 0x07E0, 0x001F, {0xE0, 0x07}, 0, 255, 0},
      {"16-bit 565, mid grey", 16, LSBFirst, 0xF800, 0x07E0, 0x001F, {0xEF, 0x7B}, 123, 125, 123},
      {"16-bit 565, big-endian", 16, MSBFirst, 0xF800, 0x07E0, 0x001F, {0xF8, 0x00}, 255, 0, 0},
      {"15-bit 555", 16, LSBFirst, 0x7C00, 0x03E0, 0x001F, {0x1F, 0x00}, 0, 0, 255},
      {"30-bit", 32, LSBFirst, 0x3FF00000, 0xFFC00, 0x3FF, {0xFF, 0x03, 0x00, 0x20}, 128, 0, 255},
      {"24-bit, big-endian",
       32,
       MSBFirst,
       0xFF0000,
       0xFF00,
       0xFF,
       {0x00, 0x10, 0x20, 0x30},
       0x10,
       0x20,
       0x30},
      {"24-bit packed", 24, LSBFirst, 0xFF0000, 0xFF00, 0xFF, {0x30, 0x20, 0x10}, 0x10, 0x20, 0x30},
      {"8-bit 332", 8, LSBFirst, 0xE0, 0x1C, 0x03, {0xE3}, 255, 0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes per pixel come from bits per pixel, so 24-bit pixels are packed 3 bytes apart.
    const int width = 3, bytes = c.bits_per_pixel / 8;
    std::vector<std::uint8_t> row;
    // Three copies of the pixel with no row padding, matching bytes_per_line = width × bytes, so
    // every pixel position is checked.
    for (int x = 0; x < width; ++x) row.insert(row.end(), c.pixel.begin(), c.pixel.end());
    XImage image{};
    image.width = width;
    image.height = 1;
    image.bits_per_pixel = c.bits_per_pixel;
    image.byte_order = c.byte_order;
    image.bytes_per_line = width * bytes;
    image.red_mask = c.red;
    image.green_mask = c.green;
    image.blue_mask = c.blue;
    image.data = reinterpret_cast<char*>(row.data());
    // Builds a converter from the image's depth, byte order and masks. On refusal it carries a
    // reason, which is printed.
    auto converter = PixelConverter::for_image(&image);
    ASSERT_TRUE(converter) << converter.error();
    EXPECT_TRUE(converter->fits(&image));
    // The output is 4 bytes per pixel in blue, green, red, 0xFF order.
    std::vector<std::uint8_t> out(width * 4);
    converter->convert(&image, out.data(), out.size());
    for (int x = 0; x < width; ++x) {
      EXPECT_EQ(out[x * 4 + 0], c.b);
      EXPECT_EQ(out[x * 4 + 1], c.g);
      EXPECT_EQ(out[x * 4 + 2], c.r);
      EXPECT_EQ(out[x * 4 + 3], 0xFF);
    }
    // to_picture must give exactly the bytes that convert wrote.
    auto picture = to_picture(&image);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->bytes, out);
  }

  // A zeroed image has no colour masks, as with a palette visual, so it must be refused.
  XImage palette{};
  palette.width = palette.height = 1;
  palette.bits_per_pixel = 8;
  EXPECT_FALSE(PixelConverter::for_image(&palette)) << "no masks: a palette";
  // The red mask 0xF0F has a gap in it, so the masks are split.
  palette.red_mask = 0xF0F;
  palette.green_mask = 0x0F0;
  palette.blue_mask = 0x1000;
  palette.bits_per_pixel = 16;
  EXPECT_FALSE(PixelConverter::for_image(&palette)) << "split masks";
  palette.bits_per_pixel = 12;
  EXPECT_FALSE(PixelConverter::for_image(&palette)) << "12 bits per pixel";

  // A PseudoColor visual is refused by check_visual, with the exact reason text checked below.
  Visual pseudo{};
  pseudo.c_class = PseudoColor;
  auto refused = check_visual(&pseudo, 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "colours of a depth-8 PseudoColor visual cannot be read; only TrueColor visuals can");
}

}  // namespace
}  // namespace ql::platform::x11
