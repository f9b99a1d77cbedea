/*
 * Tests the capture handler on its own and then whole capture sessions on a fake desktop. The
 * handler tests build a handler from capture_flags_for and drive it with a ManualClock and a
 * ScriptedSource, so frame timing is exact and every map call is counted. The Sessions tests share
 * one FakeDesktop and one CaptureState: start_capture fills the state's control and frame slot,
 * publish pushes a frame through the running session, and wait_frame and stop_capture read or
 * clear that same state from other threads. TearDown always calls stop_capture, so no session
 * thread outlives a test.
 */
#include "capture/session.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "capture/capture_handler.h"
#include "capture/frame_wait.h"
#include "capture/jpeg_test_util.h"
#include "platform/desktop/fake/fake_desktop.h"
#include "support/manual_clock.h"

namespace ql::capture {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeDesktop;
using platform::fake::FakeFrame;
using platform::fake::FakeWindow;
using ql::testing::ManualClock;

// Fills every row byte, padding included, with 0xEE, then writes v into the first three bytes of
// each pixel and 0xFF into the fourth; e.g. w 640 and pad 4 give a row_pitch of 2564 bytes, of
// which the last 4 stay 0xEE.
FakeFrame frame_of(std::uint32_t w, std::uint32_t h, std::uint8_t v, std::size_t pad = 0) {
  FakeFrame f;
  f.width = w;
  f.height = h;
  f.row_pitch = std::size_t{w} * 4 + pad;
  f.bytes.assign(f.row_pitch * h, 0xEE);  // padding bytes stand out if they leak
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Rows start row_pitch bytes apart, not w*4, so any padding sits after the last pixel of
      // each row.
      std::uint8_t* p = &f.bytes[y * f.row_pitch + x * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 0xFF;
    }
  }
  return f;
}

// Polls `condition` until it holds or a generous deadline passes.
template <typename F>
bool eventually(F condition) {
  // Uses the real steady clock, not the ManualClock, because it waits for other threads such as
  // session threads that end on their own.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return condition();
}

// ---- the frame handler, driven directly with a fake clock ----

constexpr auto kClockStart = std::chrono::steady_clock::time_point{} + 100s;

// Hands the handler a view into a FakeFrame and counts how often map is called, so a test can tell
// a frame that was copied from one that was dropped before copying. It keeps only a reference, so
// the frame must outlive the source; a set map_error is returned as the error instead of pixels.
class ScriptedSource final : public platform::FrameSource {
 public:
  explicit ScriptedSource(const FakeFrame& f) : f_(f) {}
  std::expected<platform::FramePixels, std::string> map() override {
    ++maps;
    if (f_.map_error) return std::unexpected(*f_.map_error);
    return platform::FramePixels{f_.bytes.data(), f_.row_pitch, f_.width,
                                 f_.height,       f_.order,     f_.fourth_byte};
  }
  int maps = 0;

 private:
  const FakeFrame& f_;
};

// At 30 fps the due times are 0, 33.3, 66.7, 100, 133.3, 166.7 and 200 ms; with an offer every 10
// ms, the first offer at or after each of them is published, which gives 0, 40, 70, 100, 140, 170
// and 200.
TEST(CaptureHandler, RateGateLetsOneFramePerInterval) {
  ManualClock clock{kClockStart};
  auto slot = std::make_shared<FrameSlot>();
  CaptureFlags flags = capture_flags_for(30, 320, 180);
  flags.frame_slot = slot;
  auto handler = CaptureHandler::create(flags, clock.fn());
  FakeFrame frame = frame_of(64, 48, 100);
  // Offers a frame every 10 ms for `span_ms`; when each published one came.
  auto offer_every_10ms = [&](int span_ms) {
    std::vector<int> published_at;
    for (int t = 0; t <= span_ms; t += 10) {
      // The first offer of a span does not move the clock, so t is measured from the start of each
      // span.
      clock.now += (t == 0 ? 0ms : 10ms);
      ScriptedSource source(frame);
      auto before = slot->seq.load();
      EXPECT_TRUE(handler->handle_frame(source));
      if (slot->seq.load() != before) published_at.push_back(t);
      EXPECT_EQ(source.maps, slot->seq.load() != before ? 1 : 0) << "dropped frames are not copied";
    }
    return published_at;
  };
  // Each frame is due 33.3 ms after the one before was due, so a frame taken late does not
  // delay the later ones: 30 frames a second, not 25.
  EXPECT_EQ(offer_every_10ms(200), (std::vector<int>{0, 40, 70, 100, 140, 170, 200}));
  // After a pause the count starts afresh: no burst of frames to make up for it.
  clock.now += 1s;
  // After the pause the first offer is published at 0, the next one becomes due at 33.3 and is
  // taken at 40, and the one after that would be due at 73.3, past the 60 ms span.
  EXPECT_EQ(offer_every_10ms(60), (std::vector<int>{0, 40}));
}

// At 1 fps the interval is 1 s. Each odd-sized frame is mapped once and yet never published, and
// the well-sized frame offered 500 ms later is still held back by the rate gate.
TEST(CaptureHandler, SkipsTinyAndHugeFramesButCountsThemAgainstTheRate) {
  ManualClock clock{kClockStart};
  auto slot = std::make_shared<FrameSlot>();
  CaptureFlags flags = capture_flags_for(1, 320, 180);
  flags.frame_slot = slot;
  auto handler = CaptureHandler::create(flags, clock.fn());
  // One side of each frame is either 1 or 16385 pixels.
  for (auto [w, h] : {std::pair{1u, 1000u}, {1000u, 1u}, {16385u, 4u}, {4u, 16385u}}) {
    FakeFrame f;
    f.width = w;
    f.height = h;
    f.row_pitch = std::size_t{w} * 4;
    f.bytes.resize(f.row_pitch * h, 0x80);
    ScriptedSource source(f);
    // A full second between frames keeps each one due, so a frame can only be left out because of
    // its size.
    clock.now += 1s;
    EXPECT_TRUE(handler->handle_frame(source));
    EXPECT_EQ(source.maps, 1);
    EXPECT_EQ(slot->seq.load(), 0u);
  }
  FakeFrame ok = frame_of(2, 2, 50);
  ScriptedSource source(ok);
  clock.now += 500ms;  // within the 1 s interval of the last skipped frame
  EXPECT_TRUE(handler->handle_frame(source));
  EXPECT_EQ(slot->seq.load(), 0u);
  clock.now += 500ms;
  EXPECT_TRUE(handler->handle_frame(source));
  EXPECT_EQ(slot->seq.load(), 1u);
}

// Uses a 640x480 frame with grey value 30 and row padding of 0, 4 and 60 bytes. If the 0xEE
// padding bytes reached the JPEG, the decoded red mean would rise well above 30.
TEST(CaptureHandler, RowPaddingIsRemovedAndErrorsReturned) {
  ManualClock clock{kClockStart};
  auto slot = std::make_shared<FrameSlot>();
  CaptureFlags flags = capture_flags_for(60, 3840, 2160);
  flags.frame_slot = slot;
  auto handler = CaptureHandler::create(flags, clock.fn());
  for (std::size_t pad : {0u, 4u, 60u}) {
    FakeFrame f = frame_of(640, 480, 30, pad);
    ScriptedSource source(f);
    clock.now += 1s;
    ASSERT_TRUE(handler->handle_frame(source));
    // The slot's JPEG is read under frame_lock so it cannot be replaced while it is being decoded.
    auto guard = slot->frame_lock.lock();
    auto d = testing::decode_jpeg(*slot->frame);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 640);
    EXPECT_NEAR(d->mean(0), 30, 3) << "padding leaked into the picture, pad " << pad;
  }
  FakeFrame bad = frame_of(64, 64, 1);
  // A row of 64 pixels needs 256 bytes, so a pitch of 64 makes handle_frame return an error.
  bad.row_pitch = 64;  // shorter than a row
  ScriptedSource bad_source(bad);
  clock.now += 1s;
  EXPECT_FALSE(handler->handle_frame(bad_source));
  FakeFrame unmappable = frame_of(64, 64, 1);
  unmappable.map_error = "copy failed";
  ScriptedSource unmappable_source(unmappable);
  clock.now += 1s;
  // The error text comes from map unchanged.
  auto result = handler->handle_frame(unmappable_source);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "copy failed");
}

// ---- sessions on the fake desktop ----

class Sessions : public ::testing::Test {
 protected:
  // Window 1 is ordinary, and windows 2 to 5 each differ from it in one flag: minimised, tool,
  // child or hidden. Monitors A and B have backend ids 11 and 12, and B sits to the right of A.
  void SetUp() override {
    platform::WindowFacts f;
    f.exists = f.is_visible = f.has_client_rect = true;
    f.title = "W";
    f.rect = platform::Rect{0, 0, 100, 100};
    auto minimised = f;
    minimised.is_minimised = true;
    auto tool = f;
    tool.is_tool = true;
    auto child = f;
    child.is_child = true;
    auto hidden = f;
    hidden.is_visible = false;
    desktop.set_windows(
        {{1, f, {}}, {2, minimised, {}}, {3, tool, {}}, {4, child, {}}, {5, hidden, {}}});
    desktop.set_monitors(
        {{"A", 1920, 1080, {0, 0, 1920, 1080}, 11}, {"B", 1280, 1024, {1920, 0, 3200, 1024}, 12}});
  }
  void TearDown() override { stop_capture(state); }

  // Returns the current slot's seq, or 0 when there is no slot; the seq stays unchanged if the
  // handler's rate gate dropped the frame. The seq is read under frame_slot_lock because starts
  // and stops on other threads replace the slot.
  std::uint64_t publish(std::uint8_t v = 100) {
    auto outcome = desktop.deliver_frame(frame_of(64, 64, v));
    EXPECT_TRUE(outcome.delivered);
    auto guard = state.frame_slot_lock.lock();
    return state.frame_slot ? state.frame_slot->seq.load() : 0;
  }

  FakeDesktop desktop;
  CaptureState state;
};

// Out-of-range values are clamped: fps 0 becomes 1, fps 1000 becomes 60, size 0x0 becomes 320x180
// and 5000x5000 becomes 3840x2160. The quality is 82 in the first two cases and 75 in the rest.
TEST_F(Sessions, FlagsFromRawNumbers) {
  struct Case {
    std::uint32_t fps, w, h, want_fps, want_w, want_h;
    std::uint8_t quality;
  };
  const Case cases[] = {{0, 0, 0, 1, 320, 180, 82},
                        {23, 320, 180, 23, 320, 180, 82},
                        {24, 5000, 5000, 24, 3840, 2160, 75},
                        {1000, 1280, 720, 60, 1280, 720, 75},
                        {60, 3840, 2160, 60, 3840, 2160, 75}};
  for (const auto& c : cases) {
    CaptureFlags f = capture_flags_for(c.fps, c.w, c.h);
    EXPECT_EQ(f.fps, c.want_fps);
    EXPECT_EQ(f.max_w, c.want_w);
    EXPECT_EQ(f.max_h, c.want_h);
    EXPECT_EQ(f.quality, c.quality);
  }
}

// A session is running first, so each rejection also shows that a failed start leaves no earlier
// session, control or slot behind. The number 18446744073709551615 parses as a window id but no
// such window exists, so it gets the same text as the closed, tool, child and hidden windows.
TEST_F(Sessions, RejectionsLeaveTheStateIdle) {
  ASSERT_TRUE(start_capture(state, desktop, "w:1", 30, 1280, 720));
  struct Case {
    const char* id;
    std::string text;
  };
  const Case cases[] = {{"x:1", "bad id"},
                        {"w:", "bad id"},
                        {"w:3", "Окно закрыто или свёрнуто"},
                        {"w:4", "Окно закрыто или свёрнуто"},
                        {"w:5", "Окно закрыто или свёрнуто"},
                        {"w:99", "Окно закрыто или свёрнуто"},
                        {"w:18446744073709551615", "Окно закрыто или свёрнуто"},
                        {"m:0", "IndexIsLowerThanOne"},
                        {"m:3", "NotFound"}};
  for (const auto& c : cases) {
    auto result = start_capture(state, desktop, c.id, 30, 1280, 720);
    ASSERT_FALSE(result) << c.id;
    EXPECT_EQ(result.error(), c.text) << c.id;
    EXPECT_FALSE(state.control.has_value());
    EXPECT_EQ(state.frame_slot, nullptr);
    EXPECT_TRUE(eventually([&] { return desktop.running_sessions() == 0; }));
  }
  // A failure in monitor enumeration comes back wrapped as WindowsError(...), and a failure when
  // the capture starts comes back as GraphicsCaptureApiError(...).
  desktop.fail_monitors("Can't open display");
  auto failed = start_capture(state, desktop, "m:1", 30, 1280, 720);
  EXPECT_EQ(failed.error(), "WindowsError(Can't open display)");
  desktop.set_monitors({{"A", 1920, 1080, {0, 0, 1920, 1080}, 11}});
  desktop.fail_next_start({platform::StartError::Kind::kGraphicsCaptureApiError, "Unsupported"});
  EXPECT_EQ(start_capture(state, desktop, "m:1", 30, 1280, 720).error(),
            "GraphicsCaptureApiError(Unsupported)");
  EXPECT_EQ(wait_frame(state, 0).error().text(), "ended");
}

// A minimised window may be captured, and "+" before the number is accepted. The second start
// replaces the first, so only one session is left running. Monitor 2 maps to backend id 12 and
// captures the cursor.
TEST_F(Sessions, MinimisedWindowAndSecondMonitorStart) {
  ASSERT_TRUE(start_capture(state, desktop, "w:+2", 0, 0, 0));
  ASSERT_TRUE(start_capture(state, desktop, "m:2", 0, 0, 0));
  auto started = desktop.started_settings();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].item.kind, platform::CaptureItemKind::kWindow);
  EXPECT_EQ(started[0].item.window, 2u);
  EXPECT_EQ(started[1].item.monitor.backend_id, 12u);
  EXPECT_TRUE(started[1].capture_cursor);
  EXPECT_EQ(desktop.running_sessions(), 1);
}

// With after 0 and no frame yet, the wait has no deadline, which the 800 ms timeout shows. With
// after equal to the newest seq, the wait returns that same frame after at least 600 ms.
TEST_F(Sessions, WaitFrameCases) {
  // No session at all.
  EXPECT_EQ(wait_frame(state, 0).error().text(), "ended");
  stop_capture(state);  // nothing to stop

  ASSERT_TRUE(start_capture(state, desktop, "w:1", 60, 1280, 720));
  // "after" 0 before the first frame: waits without a deadline until a frame exists.
  auto first = std::async(std::launch::async, [&] { return wait_frame(state, 0); });
  EXPECT_EQ(first.wait_for(800ms), std::future_status::timeout);
  EXPECT_EQ(publish(), 1u);
  auto got = first.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 1u);
  ASSERT_TRUE(testing::decode_jpeg(*got->jpeg));

  // The same sequence number again after 600 ms when nothing newer comes.
  auto start = std::chrono::steady_clock::now();
  auto same = wait_frame(state, 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->seq, 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);

  // A newer frame arrives during the wait.
  auto newer = std::async(std::launch::async, [&] { return wait_frame(state, 1); });
  std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(20ms);  // let the handler's rate interval pass
  publish();
  got = newer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 2u);

  // "after" from an older session (larger than anything here): newest frame after 600 ms.
  auto older = wait_frame(state, 1000);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->seq, 2u);

  // The reply's sequence number.
  EXPECT_EQ(frame_reply_prefix(1), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(frame_reply_prefix(0x0102030405060708),
            (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

// The waiter asks for a frame newer than seq 1 and blocks. stop_capture must release it with
// "ended" and also end the running session.
TEST_F(Sessions, StopDuringAWaitEndsIt) {
  ASSERT_TRUE(start_capture(state, desktop, "w:1", 60, 1280, 720));
  publish();
  auto waiting = std::async(std::launch::async, [&] { return wait_frame(state, 1); });
  std::this_thread::sleep_for(100ms);
  stop_capture(state);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "ended");
  EXPECT_EQ(desktop.running_sessions(), 0);
  EXPECT_EQ(wait_frame(state, 0).error().text(), "ended");
}

// The wait for a frame newer than 3 is still tied to the first session's slot, so it ends when the
// second start replaces that session. The new slot then counts again from 1.
TEST_F(Sessions, NewSessionRestartsAtOneAndOldWaitsEnd) {
  ASSERT_TRUE(start_capture(state, desktop, "w:1", 60, 1280, 720));
  for (int i = 0; i < 3; ++i) {
    publish();
    std::this_thread::sleep_for(20ms);
  }
  auto waiting = std::async(std::launch::async, [&] { return wait_frame(state, 3); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(start_capture(state, desktop, "m:1", 60, 1280, 720));
  EXPECT_EQ(waiting.get().error().text(), "ended");  // the wait kept the old slot
  EXPECT_EQ(publish(), 1u);
  EXPECT_EQ(wait_frame(state, 0)->seq, 1u);
}

// When the captured item closes, the session ends by itself. Waits answer "ended", but
// state.control stays set until stop_capture clears it.
TEST_F(Sessions, ItemClosedEndsWaitsAndLaterCalls) {
  ASSERT_TRUE(start_capture(state, desktop, "w:1", 60, 1280, 720));
  publish();
  auto waiting = std::async(std::launch::async, [&] { return wait_frame(state, 1); });
  std::this_thread::sleep_for(50ms);
  desktop.close_item();
  EXPECT_EQ(waiting.get().error().text(), "ended");
  EXPECT_EQ(wait_frame(state, 0).error().text(), "ended");
  EXPECT_TRUE(state.control.has_value());  // kept until the next stop
  stop_capture(state);                     // joins the already ended thread
  EXPECT_FALSE(state.control.has_value());
}

// A session that ends on its own (handler error, lost display connection) must not leave waits
// hanging or answering a frozen frame forever.
TEST_F(Sessions, SessionEndingOnItsOwnFinishesTheSlot) {
  // Variant 0 ends the session through a handler error, and the 20 ms sleep lets that frame pass
  // the 60 fps rate gate so it actually reaches map. Variant 1 ends it through a lost connection.
  // Each variant's start replaces whatever the one before it left in the state.
  for (int variant = 0; variant < 2; ++variant) {
    ASSERT_TRUE(start_capture(state, desktop, "w:1", 60, 1280, 720));
    publish();
    if (variant == 0) {
      FakeFrame broken = frame_of(64, 64, 1);
      broken.map_error = "device lost";
      std::this_thread::sleep_for(20ms);
      auto outcome = desktop.deliver_frame(broken);
      EXPECT_TRUE(outcome.error.has_value());
    } else {
      desktop.lose_connection();
    }
    auto result = wait_frame(state, 1);
    ASSERT_FALSE(result) << "variant " << variant;
    EXPECT_EQ(result.error().text(), "ended");
    EXPECT_TRUE(eventually([&] { return desktop.running_sessions() == 0; }));
  }
}

// A stop that comes while a start is setting up its session must win: the start stops its own
// session and rejects with "ended", and nothing keeps running.
TEST_F(Sessions, StopDuringAStartIsNotLost) {
  // The hook runs inside start_capture's set-up. It clears itself first, so later starts do not
  // run it again.
  desktop.set_start_hook([&] {
    desktop.set_start_hook(nullptr);
    stop_capture(state);
  });
  auto result = start_capture(state, desktop, "w:1", 30, 1280, 720);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ended");
  EXPECT_FALSE(state.control.has_value());
  EXPECT_EQ(state.frame_slot, nullptr);
  EXPECT_TRUE(eventually([&] { return desktop.running_sessions() == 0; }));
}

TEST_F(Sessions, OverlappingStartsLeaveOneLiveSessionWithItsSlot) {
  // A second start runs entirely inside the first one's set-up.
  desktop.set_start_hook([&] {
    desktop.set_start_hook(nullptr);
    EXPECT_TRUE(start_capture(state, desktop, "m:1", 30, 1280, 720));
  });
  auto first = start_capture(state, desktop, "w:1", 30, 1280, 720);
  EXPECT_EQ(first.error(), "ended");
  EXPECT_TRUE(eventually([&] { return desktop.running_sessions() == 1; }));
  ASSERT_TRUE(state.control.has_value());
  EXPECT_EQ(publish(), 1u);
  EXPECT_EQ(wait_frame(state, 0)->seq, 1u);
}

TEST_F(Sessions, ManyConcurrentStartsAndStops) {
  std::vector<std::thread> threads;
  // Thread t stops when (i + t) % 3 is 0 and otherwise starts window 1 or monitor 2. A start that
  // loses a race may only fail with "ended".
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if ((i + t) % 3 == 0) {
          stop_capture(state);
        } else {
          auto r = start_capture(state, desktop, t % 2 ? "w:1" : "m:2", 60, 640, 480);
          if (!r) {
            EXPECT_EQ(r.error(), "ended");
          }
        }
        desktop.deliver_frame(frame_of(16, 16, 10));
      }
    });
  }
  auto waiter = std::thread([&] {
    // After 1000 is above any seq these sessions reach, so each wait ends with a frame after its
    // timeout or with "ended"; the result is ignored.
    for (int i = 0; i < 20; ++i) (void)wait_frame(state, 1000);
  });
  for (auto& t : threads) t.join();
  {
    // Either idle, or exactly one live session whose slot is current and not finished.
    auto control_guard = state.control_lock.lock();
    auto slot_guard = state.frame_slot_lock.lock();
    if (state.control) {
      ASSERT_NE(state.frame_slot, nullptr);
      EXPECT_FALSE(state.frame_slot->finished.load());
      EXPECT_FALSE(state.control->shared()->stop.load());
      EXPECT_TRUE(eventually([&] { return desktop.running_sessions() == 1; }));
    } else {
      EXPECT_EQ(state.frame_slot, nullptr);
      EXPECT_TRUE(eventually([&] { return desktop.running_sessions() == 0; }));
    }
  }
  stop_capture(state);  // releases a wait on a slot that never got a frame
  waiter.join();
}

// An exception thrown while the guard is held marks the mutex as broken, and every later lock
// throws BrokenLockError.
TEST(CheckedMutex, FailureInsideMakesTheLockBroken) {
  CheckedMutex m;
  EXPECT_THROW(
      {
        auto guard = m.lock();
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_broken());
  EXPECT_THROW({ auto guard = m.lock(); }, BrokenLockError);
}

}  // namespace
}  // namespace ql::capture
