// The X11 desktop on a bare Xvfb server without a window manager.
#include <gtest/gtest.h>

#include "capture/frame_wait.h"
#include "capture/session.h"
#include "capture/sources.h"
#include "capture/thumbnail.h"
#include "platform/desktop/desktop_factory.h"
// Xlib last: its macros clash with names in the headers above.
#include "desktop/x11_test_window.h"
#include "platform/desktop/x11/x11_queries.h"

namespace ql::platform {
namespace {

using ql::testing::ChildProgram;
using ql::testing::decode_with_djpeg;
using ql::testing::eventually;
using ql::testing::TestWindow;

TEST(X11DesktopWithoutWindowManager, ListsGrabsAndCapturesMappedWindows) {
  auto desktop = make_desktop();  // the build's backend, here X11
  ChildProgram xlogo({"xlogo", "-geometry", "200x200+600+100"});
  TestWindow green("plain green", 50, 60, 320, 240, 0x00FF00);
  common::Json list;
  std::string xlogo_id;
  ASSERT_TRUE(eventually([&] {
    list = capture::list_sources(*desktop);
    for (const auto& item : list) {
      if (item["title"] == "xlogo") xlogo_id = item["id"];
    }
    return !xlogo_id.empty();
  })) << list.dump();
  const std::string green_id = "w:" + std::to_string(green.id());
  bool green_listed = false;
  for (const auto& item : list) {
    if (item["id"] == green_id) {
      green_listed = true;
      EXPECT_EQ(item["w"], 320);
      EXPECT_EQ(item["h"], 240);
      EXPECT_EQ(item["app"], "") << "no _NET_WM_PID: no process name";
    }
  }
  EXPECT_TRUE(green_listed);

  auto thumb = capture::make_thumbnail(*desktop, xlogo_id);
  ASSERT_TRUE(thumb.is_string());
  auto logo = decode_with_djpeg(ql::testing::bytes_of_data_url(thumb.get<std::string>()));
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->width, 200);
  EXPECT_EQ(logo->height, 200);

  capture::CaptureState state;
  ASSERT_TRUE(capture::start_capture(state, *desktop, green_id, 30, 320, 180));
  auto frame = capture::wait_frame(state, 0);
  ASSERT_TRUE(frame);
  auto picture = decode_with_djpeg(*frame->jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 240);
  EXPECT_EQ(picture->height, 180);
  EXPECT_GT(picture->mean(1), 200);
  green.destroy();
  EXPECT_TRUE(eventually([&] { return !capture::wait_frame(state, frame->seq); }));
  capture::stop_capture(state);
}

}  // namespace
}  // namespace ql::platform

namespace ql::platform {
namespace {

TEST(EdidMonitorName, ReadsTheNameDescriptor) {
  std::vector<unsigned char> edid(128, 0);
  // Descriptor 2 (offset 72) holds the monitor name, padded with a newline and blanks.
  const unsigned char name[] = {0, 0, 0, 0xFC, 0, 'D', 'E', 'L', 'L', ' ', 'U', '2', '7', '2',
                                '0', 'Q', 0x0A, ' '};
  std::copy(std::begin(name), std::end(name), edid.begin() + 72);
  EXPECT_EQ(x11::edid_monitor_name(edid.data(), edid.size()), "DELL U2720Q");
  edid[75] = 0xFF;  // a serial-number descriptor instead: no name
  EXPECT_EQ(x11::edid_monitor_name(edid.data(), edid.size()), "");
  EXPECT_EQ(x11::edid_monitor_name(edid.data(), 100), "");  // truncated block
}

}  // namespace
}  // namespace ql::platform
