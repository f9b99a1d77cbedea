// The X11 desktop and the capture logic on a private Xvfb server with an EWMH window manager
// (openbox), and real client windows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capture/frame_wait.h"
#include "capture/session.h"
#include "capture/source_id.h"
#include "capture/sources.h"
#include "capture/thumbnail.h"
#include "platform/desktop/x11/desktop_x11.h"
// Xlib last: its macros clash with names in the headers above.
#include "desktop/capture_test_util.h"
#include <X11/cursorfont.h>
#include <X11/extensions/Xrandr.h>

namespace ql::platform::x11 {
namespace {

using namespace std::chrono_literals;
using ql::testing::ChildProgram;
using ql::testing::decode_with_djpeg;
using ql::testing::eventually;
using ql::testing::TestWindow;
using ql::testing::thumbnail_picture;

// Pixel values written as 0xRRGGBB, used as window backgrounds.
constexpr unsigned long kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00, kWhite = 0xFFFFFF;

// Returns a copy of the first listed item whose id matches, or nothing.
std::optional<common::Json> find_source(const common::Json& list, const std::string& id) {
  for (const auto& item : list) {
    if (item["id"] == id) return item;
  }
  return std::nullopt;
}

// Builds the "w:<number>" form that listings and captures use for windows.
std::string window_id(Window w) { return "w:" + std::to_string(w); }

// Each test gets a fresh desktop and capture state. TearDown stops any session a test started,
// even one that failed part way.
class X11Desktop : public ::testing::Test {
 protected:
  // The test's own windows stand in for other programs' windows.
  std::unique_ptr<Desktop> desktop = make_x11_desktop(ql::testing::program_other_than_the_test());
  capture::CaptureState state;
  void TearDown() override { capture::stop_capture(state); }
};

TEST_F(X11Desktop, ListsMonitorsAndRealProgramsWithPidAndProcessName) {
  // Two real programs and one window of this process that carries this process's pid in
  // _NET_WM_PID.
  ChildProgram xterm({"xterm", "-title", "ql xterm here", "-geometry", "80x24+40+40"});
  ChildProgram xlogo({"xlogo", "-geometry", "200x200+600+100"});
  TestWindow own("ours", 900, 500, 100, 100, kRed, static_cast<std::uint32_t>(getpid()));
  // Replacing the desktop makes this process the program, so the "ours" window must now be left
  // out.
  desktop = make_x11_desktop();  // this process is the program here
  common::Json list;
  // Polls until both programs' windows are listed. Programs start at their own pace.
  ASSERT_TRUE(eventually([&] {
    list = capture::list_sources(*desktop);
    bool have_xterm = false, have_xlogo = false;
    for (const auto& item : list) {
      have_xterm |= item["title"] == "ql xterm here";
      have_xlogo |= item["title"] == "xlogo";
    }
    return have_xterm && have_xlogo;
  })) << list.dump();
  // At least one monitor and the two program windows.
  ASSERT_GE(list.size(), 3u);
  // The monitor comes first, with the server's full 1920x1080 screen.
  EXPECT_EQ(list[0]["id"], "m:1");
  EXPECT_EQ(list[0]["kind"], "monitor");
  EXPECT_EQ(list[0]["title"], "Экран 1");
  EXPECT_EQ(list[0]["w"], 1920);
  EXPECT_EQ(list[0]["h"], 1080);
  for (const auto& item : list) {
    if (item["title"] == "ql xterm here") {
      EXPECT_EQ(item["app"], "xterm");
      EXPECT_EQ(item["kind"], "window");
      EXPECT_EQ(item["min"], false);
      EXPECT_GT(item["w"].get<int>(), 100);
      // Turns the listed id back into a window number. The pid that window_facts reports must be
      // the xterm child's pid.
      auto id = capture::parse_source_id(item["id"].get<std::string>());
      ASSERT_TRUE(id);
      auto facts = desktop->window_facts(id->number);
      ASSERT_TRUE(facts.pid);
      EXPECT_EQ(*facts.pid, static_cast<std::uint32_t>(xterm.pid()));
    }
    EXPECT_NE(item["title"], "ours") << "the program's own windows are never listed";
  }
}

TEST_F(X11Desktop, ThumbnailsOfAWindowAndOfTheScreenDecode) {
  // The white window fills the whole screen, so the screen thumbnail has a known, bright content.
  TestWindow white("white", 0, 0, 1920, 1080, kWhite);
  TestWindow red("red one", 100, 100, 301, 201, kRed);
  auto window = thumbnail_picture(*desktop, window_id(red.id()));
  ASSERT_TRUE(window);
  // The 301x201 window comes back as 300x200.
  EXPECT_EQ(window->width, 300);
  EXPECT_EQ(window->height, 200);
  EXPECT_GT(window->mean(0), 230);
  EXPECT_LT(window->mean(2), 30);

  auto screen = thumbnail_picture(*desktop, "m:1");
  ASSERT_TRUE(screen);
  // The 1920x1080 screen comes back at a fifth of its size: 384x216.
  EXPECT_EQ(screen->width, 384);
  EXPECT_EQ(screen->height, 216);
  // Mostly the white window, with the red one in a corner: bright, not black.
  EXPECT_GT(screen->mean(1), 180);
  // The server has only one monitor, so "m:2" yields no thumbnail.
  EXPECT_TRUE(capture::make_thumbnail(*desktop, "m:2").is_null());
}

// Shared-memory segments this process made that are still there: (id, size).
std::vector<std::pair<long, std::size_t>> own_shared_memory() {
  std::vector<std::pair<long, std::size_t>> out;
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, creator = 0;
    std::string perms;
    std::size_t size = 0;
    fields >> key >> id >> perms >> size >> creator;
    if (creator == getpid()) out.emplace_back(id, size);
  }
  return out;
}

// The first screen thumbnail must leave exactly one segment of at least 1920 × 1080 × 4 =
// 8,294,400 bytes. A later thumbnail of the same screen must reuse that segment, and destroying
// the desktop must free it.
TEST_F(X11Desktop, ThumbnailsReuseOneSharedMemorySegment) {
  TestWindow white("white", 0, 0, 1920, 1080, kWhite);
  TestWindow red("red one", 100, 100, 301, 201, kRed);
  ASSERT_TRUE(capture::make_thumbnail(*desktop, "m:1").is_string());
  const auto first = own_shared_memory();
  ASSERT_EQ(first.size(), 1u) << "the screen's picture stays in one segment for the next thumbnail";
  EXPECT_GE(first[0].second, std::size_t{1920} * 1080 * 4);
  // A smaller picture, then the screen again: the same segment, nothing made anew.
  ASSERT_TRUE(capture::make_thumbnail(*desktop, window_id(red.id())).is_string());
  ASSERT_TRUE(capture::make_thumbnail(*desktop, "m:1").is_string());
  EXPECT_EQ(own_shared_memory(), first);
  desktop.reset();
  EXPECT_TRUE(own_shared_memory().empty()) << "the desktop lets its segment go";
}

TEST_F(X11Desktop, CoveredWindowIsGrabbedWhole) {
  TestWindow below("below", 200, 200, 400, 300, kGreen);
  // "above" spans 150..650 by 150..550, so it covers all of "below" (200..600 by 200..500).
  TestWindow above("above", 150, 150, 500, 400, kBlue);
  above.raise();
  below.fill(kGreen);  // redrawn while covered
  // Gives the server time to redraw before the grab.
  std::this_thread::sleep_for(200ms);
  auto picture = thumbnail_picture(*desktop, window_id(below.id()));
  ASSERT_TRUE(picture);
  // Green, not the covering blue: the grab takes the window's own content, not what the screen
  // shows.
  EXPECT_GT(picture->mean(1), 200);
  EXPECT_LT(picture->mean(2), 40);
}

TEST_F(X11Desktop, BadWindowsGiveNullOrRejection) {
  // Unmanaged windows keep their exact sizes of 300x7 and 1x1.
  TestWindow tiny("tiny", 10, 10, 300, 7, kRed, std::nullopt, /*unmanaged=*/true);
  TestWindow dot("dot", 10, 30, 1, 1, kRed, std::nullopt, /*unmanaged=*/true);
  auto gone = std::make_unique<TestWindow>("gone", 10, 10, 100, 100, kRed);
  const Window gone_id = gone->id();
  gone.reset();  // vanishes between listing and grab
  // The ids cover: windows too small to grab, a window that is gone, 2^32, 2^32 plus a real
  // window's number, and 0. Every one must yield a null thumbnail.
  for (std::string id :
       {window_id(tiny.id()), window_id(dot.id()), window_id(gone_id), std::string("w:4294967296"),
        "w:" + std::to_string(4294967296ull + tiny.id()), std::string("w:0")}) {
    EXPECT_TRUE(capture::make_thumbnail(*desktop, id).is_null()) << id;
  }
  // If 2^32 + n were cut to 32 bits, it would name the real window n.
  EXPECT_FALSE(desktop->window_facts(4294967296ull + tiny.id()).exists)
      << "numbers above 32 bits must not be truncated to a real window";
  // A window that is gone and an id above 32 bits get the same refusal text. A monitor that does
  // not exist gets "NotFound".
  EXPECT_EQ(capture::start_capture(state, *desktop, window_id(gone_id), 30, 1280, 720).error(),
            "Окно закрыто или свёрнуто");
  EXPECT_EQ(capture::start_capture(state, *desktop,
                                   "w:" + std::to_string(4294967296ull + tiny.id()), 30, 1280, 720)
                .error(),
            "Окно закрыто или свёрнуто");
  EXPECT_EQ(capture::start_capture(state, *desktop, "m:9", 30, 1280, 720).error(), "NotFound");
}

TEST_F(X11Desktop, WindowSessionFollowsChangesAndEndsWhenClosed) {
  TestWindow target("target", 300, 300, 640, 480, kRed);
  // The 640x480 window fits within 1280x720, so frames keep its size.
  ASSERT_TRUE(capture::start_capture(state, *desktop, window_id(target.id()), 30, 1280, 720));
  auto first = capture::wait_frame(state, 0);
  ASSERT_TRUE(first) << first.error().text();
  auto picture = decode_with_djpeg(*first->jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 640);
  EXPECT_EQ(picture->height, 480);
  EXPECT_GT(picture->mean(0), 200);

  target.fill(kBlue);
  std::uint64_t seq = first->seq;
  // Each wait asks for a frame newer than the last one seen. Polling continues until a frame is
  // mostly blue, with blue above 200 and red below 60.
  bool turned_blue = eventually([&] {
    auto next = capture::wait_frame(state, seq);
    if (!next) return false;
    seq = next->seq;
    auto p = decode_with_djpeg(*next->jpeg);
    return p && p->mean(2) > 200 && p->mean(0) < 60;
  });
  EXPECT_TRUE(turned_blue);

  // Destroying the window must end the session with the error text "ended".
  target.destroy();
  auto after_close = ql::testing::wait_until_ended(state, seq);
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().text(), "ended");
  capture::stop_capture(state);  // joins the ended thread
}

// Moves the pointer through `points` (root coordinates), one every 20 ms.
void move_pointer(Display* d, const std::vector<std::pair<int, int>>& points) {
  for (auto [x, y] : points) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
    XSync(d, False);
    std::this_thread::sleep_for(20ms);
  }
}

// The newest sequence number once the session has published nothing new for 600 ms.
std::uint64_t settled_seq(capture::CaptureState& state) {
  std::uint64_t seq = 0;
  for (int i = 0; i < 20; ++i) {
    auto frame = capture::wait_frame(state, seq);
    if (!frame) return 0;
    if (frame->seq == seq) return seq;
    seq = frame->seq;
  }
  return seq;
}

// The cursor is drawn into a frame only where it is over the item, so only there do its moves
// need a frame: a still window must cost nothing while the user works elsewhere.
TEST_F(X11Desktop, PointerMovesPublishFramesOnlyOverTheItem) {
  // The window covers 400..800 by 300..600. The pointer starts at 50,50, outside it.
  TestWindow target("still", 400, 300, 400, 300, kRed);
  Display* d = target.display();
  move_pointer(d, {{50, 50}});
  ASSERT_TRUE(capture::start_capture(state, *desktop, window_id(target.id()), 30, 1280, 720));
  const std::uint64_t before = settled_seq(state);
  ASSERT_GT(before, 0u);
  std::vector<std::pair<int, int>> outside;
  // x runs over 20..319 and y over 20..219, so none of the 60 points lies over the window.
  for (int i = 0; i < 60; ++i) outside.push_back({20 + (i * 7) % 300, 20 + (i * 3) % 200});
  move_pointer(d, outside);
  // Handing back the same sequence number means no frame was published.
  auto after_outside = capture::wait_frame(state, before);
  ASSERT_TRUE(after_outside);
  EXPECT_EQ(after_outside->seq, before) << "pointer moves elsewhere published frames";

  // All three points lie over the window.
  move_pointer(d, {{500, 400}, {520, 410}, {540, 420}});
  auto after_inside = capture::wait_frame(state, before);
  ASSERT_TRUE(after_inside);
  EXPECT_GT(after_inside->seq, before) << "a pointer move over the window shows";
  const std::uint64_t inside = settled_seq(state);
  const Cursor hand = XCreateFontCursor(d, XC_hand2);
  // Sets a new cursor shape on the window while the pointer is over it.
  XDefineCursor(d, target.id(), hand);
  XSync(d, False);
  auto after_shape = capture::wait_frame(state, inside);
  ASSERT_TRUE(after_shape);
  EXPECT_GT(after_shape->seq, inside) << "a new cursor shape over the window shows";

  const std::uint64_t shaped = settled_seq(state);
  // Moving the pointer away must publish a frame, so the cursor disappears from the picture.
  move_pointer(d, {{50, 50}});
  auto after_leaving = capture::wait_frame(state, shaped);
  ASSERT_TRUE(after_leaving);
  EXPECT_GT(after_leaving->seq, shaped) << "the pointer leaving the window is shown too";
  const std::uint64_t left = settled_seq(state);
  // The pointer at 60,60 is over this window, not the captured one. A new cursor shape here must
  // cost no frame.
  TestWindow elsewhere("elsewhere", 0, 0, 200, 200, kGreen);
  move_pointer(d, {{60, 60}});
  XDefineCursor(d, elsewhere.id(), hand);
  XSync(d, False);
  auto after_shape_elsewhere = capture::wait_frame(state, left);
  ASSERT_TRUE(after_shape_elsewhere);
  EXPECT_EQ(after_shape_elsewhere->seq, left) << "a new shape elsewhere published a frame";
  XFreeCursor(d, hand);

  // A monitor has the pointer over it wherever it moves on it.
  ASSERT_TRUE(capture::start_capture(state, *desktop, "m:1", 30, 1280, 720));
  const std::uint64_t on_monitor = settled_seq(state);
  move_pointer(d, {{60, 60}, {80, 70}, {100, 90}});
  auto after_move = capture::wait_frame(state, on_monitor);
  ASSERT_TRUE(after_move);
  EXPECT_GT(after_move->seq, on_monitor);
}

TEST_F(X11Desktop, MonitorSessionEndsWhenTheMonitorIsUnplugged) {
  TestWindow white("white", 0, 0, 1920, 1080, kWhite);
  Display* d = white.display();
  const Atom name = XInternAtom(d, "QL-TEST-MONITOR", False);
  // Adds an 800x600 RandR monitor at 0,0, named by an atom. The atom is how the desktop's monitor
  // list is matched below.
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
  monitor->name = name;
  monitor->x = 0;
  monitor->y = 0;
  monitor->width = 800;
  monitor->height = 600;
  monitor->mwidth = 200;
  monitor->mheight = 150;
  XRRSetMonitor(d, DefaultRootWindow(d), monitor);
  XSync(d, False);
  XRRFreeMonitors(monitor);

  auto monitors = desktop->monitors();
  ASSERT_TRUE(monitors);
  std::string id;
  // The list is in order; entry i becomes "m:<i+1>".
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    if ((*monitors)[i].backend_id == name) id = "m:" + std::to_string(i + 1);
  }
  ASSERT_FALSE(id.empty()) << "the added monitor is listed";
  ASSERT_TRUE(capture::start_capture(state, *desktop, id, 10, 1280, 720));
  auto frame = capture::wait_frame(state, 0);
  ASSERT_TRUE(frame) << frame.error().text();
  auto picture = decode_with_djpeg(*frame->jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 800);
  EXPECT_EQ(picture->height, 600);
  // The white window is under the monitor, so green above 200 shows real screen content.
  EXPECT_GT(picture->mean(1), 200) << "screen pixels must not turn black";

  // Removing the monitor must end the session with the error text "ended".
  XRRDeleteMonitor(d, DefaultRootWindow(d), name);
  XSync(d, False);
  auto result = ql::testing::wait_until_ended(state, frame->seq);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "ended");
}

TEST_F(X11Desktop, MinimisedWindowIsListedAndRefusedForThumbnails) {
  TestWindow target("to minimise", 100, 100, 200, 200, kRed);
  // Asks the window manager to minimise the window. The test then waits until the desktop reports
  // it as minimised.
  XIconifyWindow(target.display(), target.id(), DefaultScreen(target.display()));
  XSync(target.display(), False);
  ASSERT_TRUE(eventually([&] { return desktop->window_facts(target.id()).is_minimised; }));
  auto item = find_source(capture::list_sources(*desktop), window_id(target.id()));
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["min"], true);
  EXPECT_TRUE(capture::make_thumbnail(*desktop, window_id(target.id())).is_null());
  // A minimised window gets no thumbnail, but a capture session on it still starts.
  EXPECT_TRUE(capture::start_capture(state, *desktop, window_id(target.id()), 30, 1280, 720));
}

}  // namespace
}  // namespace ql::platform::x11
