/*
 * Checks the list of capture sources and the thumbnails on a FakeDesktop. list_sources is compared
 * as JSON text, with monitors before windows and with filtered windows left out. make_thumbnail
 * returns a JPEG data URL, which decode_data_url decodes with its own Base64 code and
 * libjpeg-turbo, or null on any failure. looks_all_black is checked directly on raw pixels.
 */
#include "capture/sources.h"

#include <gtest/gtest.h>

#include "capture/jpeg_test_util.h"
#include "capture/thumbnail.h"
#include "platform/desktop/fake/fake_desktop.h"

namespace ql::capture {
namespace {

using platform::WindowFacts;
using platform::fake::FakeDesktop;
using platform::fake::FakeWindow;

// The rectangle is 300x200, which shows up as w and h in the listing.
WindowFacts ordinary(std::string title, std::uint32_t pid, std::string process) {
  WindowFacts f;
  f.exists = f.is_visible = f.has_client_rect = true;
  f.pid = pid;
  f.title = std::move(title);
  f.process_name = std::move(process);
  f.rect = platform::Rect{10, 20, 310, 220};
  return f;
}

// The expected list keeps windows 100, 109, 110 and 111. It drops the blank title, our own pid 42,
// the cloaked, tool, child and hidden windows, windows 107 and 108, and the window that no longer
// exists. A title keeps its spaces, "game.exe.exe" becomes "game", and a window with no pid or
// rect gets an empty app and a size of 0.
TEST(ListSources, MonitorsFirstThenFilteredWindows) {
  FakeDesktop desktop;
  desktop.set_own_process_id(42);
  desktop.set_monitors(
      {{"DELL U2720Q", 3840, 2160, {0, 0, 3840, 2160}, 1}, {"", 0, 0, {3840, 0, 5760, 1080}, 2}});
  auto with = [](WindowFacts f, auto change) {
    change(f);
    return f;
  };
  std::vector<FakeWindow> windows = {
      {100, ordinary("  Editor  ", 7, "gedit"), {}},
      {101, ordinary(" \t\u3000", 7, "gedit"), {}},  // blank title
      {102, ordinary("Ours", 42, "quillory"), {}},   // own process
      {103, with(ordinary("Other desk", 7, "a"), [](auto& f) { f.is_cloaked = true; }), {}},
      {104, with(ordinary("Tool", 7, "a"), [](auto& f) { f.is_tool = true; }), {}},
      {105, with(ordinary("Child", 7, "a"), [](auto& f) { f.is_child = true; }), {}},
      {106, with(ordinary("Hidden", 7, "a"), [](auto& f) { f.is_visible = false; }), {}},
      {107, ordinary("Input", 9, "textinputhost.EXE"), {}},
      {108, ordinary("Settings", 9, "ApplicationFrameHost.exe"), {}},
      {109, ordinary("Photos", 9, "ApplicationFrameHost.exe"), {}},
      {110, with(ordinary("Min", 11, "game.exe.exe"), [](auto& f) { f.is_minimised = true; }), {}},
      {111,
       with(ordinary("No pid", 0, ""),
            [](auto& f) {
              f.pid.reset();
              f.rect.reset();
            }),
       {}},
      {4294967296ull, ordinary("Gone", 7, "a"), {}},
  };
  // The handle 4294967296 is just above 32 bits, and this window is marked as gone.
  windows.back().facts.exists = false;
  desktop.set_windows(windows);

  const char* expected =
      R"([)"
      R"({"app":"DELL U2720Q","h":2160,"id":"m:1","kind":"monitor","title":"Экран 1","w":3840},)"
      R"({"app":"","h":0,"id":"m:2","kind":"monitor","title":"Экран 2","w":0},)"
      R"({"app":"gedit","h":200,"id":"w:100","kind":"window","min":false,"title":"  Editor  ","w":300},)"
      R"({"app":"ApplicationFrameHost","h":200,"id":"w:109","kind":"window","min":false,"title":"Photos","w":300},)"
      R"({"app":"game","h":200,"id":"w:110","kind":"window","min":true,"title":"Min","w":300},)"
      R"({"app":"","h":0,"id":"w:111","kind":"window","min":false,"title":"No pid","w":0}])";
  EXPECT_EQ(common::to_json_text(list_sources(desktop)), expected);
}

// A failure in monitor enumeration still leaves the windows listed, and an empty desktop gives
// "[]".
TEST(ListSources, FailedMonitorEnumerationKeepsTheWindows) {
  FakeDesktop desktop;
  desktop.fail_monitors("no screen");
  desktop.set_windows({{5, ordinary("A", 7, "a"), {}}});
  auto list = list_sources(desktop);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "w:5");
  FakeDesktop empty;
  EXPECT_EQ(common::to_json_text(list_sources(empty)), "[]");
}

platform::Picture picture(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return {testing::solid(w, h, v, v, v, 0xFF), w, h};
}

// Decodes the Base64 here by hand, so a fault in the encoder cannot cancel out on the way back.
// Each 4 characters give 24 bits, and a "=" adds six zero bits and drops one output byte; e.g.
// "Zg==" gives 25<<18 | 32<<12, whose top byte is 0x66.
std::optional<testing::Decoded> decode_data_url(const common::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  if (text.rfind(prefix, 0) != 0) return std::nullopt;
  // Decode Base64 here independently of the encoder.
  std::string b64 = text.substr(prefix.size());
  std::vector<std::uint8_t> bytes;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  // Padded Base64 always comes in groups of 4 characters, so any other length is refused.
  if (b64.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < b64.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = b64[i + k];
      if (c == '=') {
        ++pad;
        v <<= 6;
        continue;
      }
      v = (v << 6) | val(c);
    }
    bytes.push_back(v >> 16);
    if (pad < 2) bytes.push_back((v >> 8) & 0xFF);
    if (pad < 1) bytes.push_back(v & 0xFF);
  }
  return testing::decode_jpeg(bytes);
}

class Thumbnails : public ::testing::Test {
 protected:
  // Monitor "Huge" is 16385 wide and has no picture. The windows differ in size (300x200, 301x201,
  // 300x7), being minimised, being all black, having no picture, and having an inverted or extreme
  // rectangle.
  void SetUp() override {
    desktop.set_monitors({{"A", 1920, 1080, {0, 0, 1920, 1080}, 1},
                          {"B", 1920, 1080, {1920, 0, 3840, 1080}, 2},
                          {"Huge", 0, 0, {0, 0, 16385, 100}, 3}});
    desktop.set_monitor_picture(0, picture(1920, 1080, 90));
    desktop.set_monitor_picture(1, picture(1920, 1080, 200));
    auto window = [](std::uint64_t handle, platform::Rect rect,
                     std::optional<platform::Picture> p) {
      FakeWindow w{handle, ordinary("W", 7, "a"), std::move(p)};
      w.facts.rect = rect;
      return w;
    };
    auto minimised = window(4, {0, 0, 300, 200}, picture(300, 200, 100));
    minimised.facts.is_minimised = true;
    platform::Picture black = picture(300, 200, 0);
    black.bytes[4] = 255;  // pixel 1 is not sampled: the picture still counts as black
    desktop.set_windows({window(1, {50, 60, 350, 260}, picture(300, 200, 100)),
                         window(2, {0, 0, 301, 201}, picture(301, 201, 100)),
                         window(3, {0, 0, 300, 7}, picture(300, 7, 100)), minimised,
                         window(5, {0, 0, 300, 200}, black),
                         window(6, {0, 0, 300, 200}, std::nullopt),
                         // Inverted and absurd rectangles: refused before any grab.
                         window(7, {400, 300, 100, 100}, picture(300, 200, 100)),
                         window(8, {INT32_MIN, 0, INT32_MAX, 200}, picture(300, 200, 100))});
  }
  FakeDesktop desktop;
};

// A 1920x1080 monitor shrinks to 384x216, a 300x200 window is kept at its size, and 301x201 comes
// out as 300x200. Grab 1 is monitor 2 at root x 1920, and grab 2 is window 1, grabbed from 0 to
// 300 rather than from its desktop position 50..350.
TEST_F(Thumbnails, SizesAndSources) {
  auto monitor = decode_data_url(make_thumbnail(desktop, "m:1"));
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->width, 384);
  EXPECT_EQ(monitor->height, 216);
  EXPECT_NEAR(monitor->mean(1), 90, 4);
  auto second = decode_data_url(make_thumbnail(desktop, "m:+2"));
  ASSERT_TRUE(second);
  EXPECT_NEAR(second->mean(1), 200, 4);
  auto window = decode_data_url(make_thumbnail(desktop, "w:1"));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 300);
  EXPECT_EQ(window->height, 200);
  auto odd = decode_data_url(make_thumbnail(desktop, "w:+2"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->width, 300);
  EXPECT_EQ(odd->height, 200);
  // Windows are grabbed relative to themselves, monitors in root coordinates.
  auto grabs = desktop.grabs();
  ASSERT_GE(grabs.size(), 3u);
  EXPECT_EQ(grabs[1].area.left, 1920);
  EXPECT_EQ(grabs[2].kind, platform::GrabKind::kWindow);
  EXPECT_EQ(grabs[2].area.left, 0);
  EXPECT_EQ(grabs[2].area.right, 300);
}

// Each of these is refused: parse failures, missing items, the huge monitor, the 7-pixel-high,
// minimised, black, pictureless and badly placed windows.
TEST_F(Thumbnails, NullForEveryFailure) {
  for (const char* id : {"m:0", "m:4", "m:3", "w:3", "w:4", "w:5", "w:6", "w:7", "w:8", "w:99",
                         "w:", "w:+", "w:-1", "w: 1", "W:1", "x:1", "", "w:18446744073709551616"}) {
    EXPECT_TRUE(make_thumbnail(desktop, id).is_null()) << id;
  }
  // The 7-pixel window and the too-wide monitor are refused before any grab.
  for (const auto& grab : desktop.grabs()) {
    EXPECT_NE(grab.window, 3u);
    EXPECT_NE(grab.window, 7u);
    EXPECT_NE(grab.window, 8u);
    EXPECT_NE(grab.area.right, 16385);
  }
  desktop.fail_monitors("gone");
  EXPECT_TRUE(make_thumbnail(desktop, "m:1").is_null());
}

// Empty input and input shorter than one pixel count as black. The stride is 1920*1080/2000 = 1036
// pixels, so pixel 5180 is sampled and pixel 5181 is not; channel 2 of a pixel is checked and
// alpha is not.
TEST(AllBlack, SamplesAboutTwoThousandPixels) {
  EXPECT_TRUE(looks_all_black({}));
  std::vector<std::uint8_t> three = {1, 1, 1};
  EXPECT_TRUE(looks_all_black(three));
  std::vector<std::uint8_t> pixels(1920 * 1080 * 4, 0);
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xFF;  // alpha is not looked at
  EXPECT_TRUE(looks_all_black(pixels));
  const std::size_t step = pixels.size() / 8000;
  pixels[(step * 5) * 4 + 2] = 1;  // a sampled pixel
  EXPECT_FALSE(looks_all_black(pixels));
  pixels[(step * 5) * 4 + 2] = 0;
  pixels[(step * 5 + 1) * 4] = 255;  // an unsampled pixel
  EXPECT_TRUE(looks_all_black(pixels));
}

}  // namespace
}  // namespace ql::capture
