/*
 * Tests AudioState, whose capture slots are driven by start_audio_slot, read_audio_slot and
 * stop_audio_slot. A start parses the target text, stops whatever its slot was running and spawns
 * a capture thread through a spawn function. It then waits for that thread's first report and
 * turns an error, a timeout or a closed channel into a rejection text. A read returns queued
 * samples, waits when there are none, and reports "ended" once the slot is empty or its finished
 * buffer is drained. The tests count FakeLoopback clients to confirm that every thread stops.
 */
#include "audio/audio_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "audio/audio_capture_thread.h"
#include "audio_test_support.h"
#include "common/os_error.h"

namespace ql::audio {
namespace {

using namespace std::chrono_literals;
using platform::LoopbackMode;
using platform::fake::FakeActivation;
using platform::fake::FakeCall;
using platform::fake::FakeLoopback;
using platform::fake::FakeLoopbackScript;
using testing::eventually;
using testing::kOwnPid;
using testing::kPlayerPid;
using testing::make_state;
using testing::slot_buffer;

class AudioStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeLoopback> loopback_ = std::make_shared<FakeLoopback>();
  // The fixture state is built on the same loopback, so tests can script it and count its clients.
  std::unique_ptr<AudioState> state_ = make_state(loopback_);

  // A read of an empty slot, or of a finished and drained one, fails with an Ended error whose
  // text is "ended".
  void expect_ended(std::optional<std::uint8_t> slot) {
    auto read = read_audio_slot(*state_, slot);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), "ended");
  }
  // Every capture thread ends once nothing holds a session any more.
  void expect_all_threads_end() {
    EXPECT_TRUE(eventually([&] { return loopback_->clients_alive() == 0; }));
  }
};

TEST_F(AudioStateTest, TargetTexts) {
  const struct {
    const char* target;
    const char* rejection;  // nullptr = accepted
  } cases[] = {
      {"", "неизвестный источник звука"},
      {"System", "неизвестный источник звука"},
      {" system", "неизвестный источник звука"},
      {"system ", "неизвестный источник звука"},
      {"APP:42", "неизвестный источник звука"},
      {"window:42", "неизвестный источник звука"},
      {"app:", "неверное окно"},
      {"w:", "неверное окно"},
      {"w:-42", "неверное окно"},
      {"app:+", "неверное окно"},
      {"app:++42", "неверное окно"},
      {"w: 42", "неверное окно"},
      {"w:42 ", "неверное окно"},
      {"app:0x2a", "неверное окно"},
      {"app:2a", "неверное окно"},
      {"w:42a", "неверное окно"},
      {"app:18446744073709551616", "неверное окно"},
      {"w:99999999999999999999999", "неверное окно"},
      {"w:0", "окно уже закрыто"},
      {"app:9", "окно уже закрыто"},
      {"app:7", "нельзя показать звук самих чатов"},
      {"w:+7", "нельзя показать звук самих чатов"},
      {"system", nullptr},
      {"app:42", nullptr},
      {"w:+42", nullptr},
      {"app:0042", nullptr},
      {"w:18446744073709551615", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Every case uses the default slot. Each accepted start replaces the previous capture, and the
    // last one is stopped after the loop.
    auto result = start_audio_slot(*state_, std::nullopt, c.target);
    if (c.rejection == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.rejection);
      expect_ended(std::nullopt);  // the slot is empty after every rejection
    }
  }
  stop_audio_slot(state_->slots[0]);
  expect_all_threads_end();
}

TEST_F(AudioStateTest, TargetsReachTheLoopbackLayer) {
  const struct {
    const char* target;
    std::uint32_t pid;
    LoopbackMode mode;
  } cases[] = {
      {"system", kOwnPid, LoopbackMode::kExcludeTargetTree},
      {"app:42", kPlayerPid, LoopbackMode::kIncludeTargetTree},
      {"w:43", 4343, LoopbackMode::kIncludeTargetTree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // All three starts use slot 1, so each one stops the capture before it.
    ASSERT_TRUE(start_audio_slot(*state_, 1, c.target).has_value());
    const auto target = loopback_->last_target();
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->pid, c.pid);
    EXPECT_EQ(target->mode, c.mode);
  }
  stop_audio_slot(state_->slots[1]);
  expect_all_threads_end();
}

TEST_F(AudioStateTest, ThreadReportsBecomeRejections) {
  const struct {
    const char* name;
    FakeActivation activation;
    std::optional<FakeCall> call;
    const char* text;
    platform::LoopbackErrorKind kind = platform::LoopbackErrorKind::kFailed;
  } cases[] = {
      {"activate fails",
       FakeActivation::kActivateFails,
       {},
       "захват звука недоступен (нужна Windows 10 версии 2004 или новее): no server"},
      {"no operation",
       FakeActivation::kNoOperation,
       {},
       "захват звука недоступен (нужна Windows 10 версии 2004 или новее): "},
      {"result fails", FakeActivation::kResultFails, {}, "захват звука: no server"},
      {"result empty", FakeActivation::kResultEmpty, {}, "захват звука: пусто"},
      {"initialize", FakeActivation::kSucceed, FakeCall::kInitialize, "захват звука: no server"},
      {"event", FakeActivation::kSucceed, FakeCall::kSetEventHandle, "захват звука: no server"},
      {"capture client", FakeActivation::kSucceed, FakeCall::kCaptureClient,
       "захват звука: no server"},
      {"capture client empty", FakeActivation::kSucceed, FakeCall::kCaptureClientEmpty,
       "захват звука: "},
      {"start", FakeActivation::kSucceed, FakeCall::kStart, "захват звука: no server"},
      {"the target cannot be told apart", FakeActivation::kSucceed, FakeCall::kStart,
       "звук этого окна не отличить от звука другой программы в песочнице",
       platform::LoopbackErrorKind::kTargetNotSeparable},
      {"inline completion works", FakeActivation::kCompleteInline, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoopbackScript script;
    script.activation = c.activation;
    script.failing_call = c.call;
    script.error_message = "no server";
    script.error_kind = c.kind;
    loopback_->set_script(script);
    // A running capture in the slot is stopped by every start, accepted or not.
    auto result = start_audio_slot(*state_, 0, "system");
    if (c.text == nullptr) {
      // The inline-completion activation must still be accepted.
      EXPECT_TRUE(result.has_value()) << result.error();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.text);
    expect_ended(0);
    // A rejected start must leave no client running.
    expect_all_threads_end();
  }
  stop_audio_slot(state_->slots[0]);
  expect_all_threads_end();
}

TEST_F(AudioStateTest, ActivationThatNeverCompletesIsRejectedInTime) {
  FakeLoopbackScript script;
  script.activation = FakeActivation::kNeverComplete;
  loopback_->set_script(script);
  const auto started = std::chrono::steady_clock::now();
  auto result = start_audio_slot(*state_, 0, "app:42");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Windows не ответила на захват звука");
  // The start must give up with its timeout text in under 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  expect_ended(0);
}

TEST_F(AudioStateTest, ThreadThatNeverReportsIsRejectedAndStopped) {
  // A thread that starts late: it reports after the 5 s wait, finds its stop set and ends.
  std::vector<std::thread> late;
  // make_state's second argument replaces thread creation: it receives the thread body and returns
  // 0 or an error number. This one runs the body 6 s late, on a thread kept in `late` so the test
  // can join it.
  auto state = make_state(loopback_, [&late](std::function<void()> body) {
    late.emplace_back([body = std::move(body)] {
      std::this_thread::sleep_for(6s);
      body();
    });
    return 0;
  });
  auto result = start_audio_slot(*state, 0, "system");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Windows не ответила на захват звука");
  for (auto& t : late) t.join();
  // After the join, one client was started and one stopped, so the late body cleaned up by itself.
  EXPECT_EQ(loopback_->clients_started(), 1u);
  EXPECT_EQ(loopback_->clients_stopped(), 1u);
  expect_all_threads_end();

  // A thread body that is dropped unrun closes the channel: same rejection, without the wait.
  auto dropped = make_state(loopback_, [](std::function<void()>) { return 0; });
  auto closed = start_audio_slot(*dropped, 0, "system");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "Windows не ответила на захват звука");
}

TEST_F(AudioStateTest, ThreadCreationFailureGivesTheSystemText) {
  // A spawn that fails with EAGAIN gives the system's text for that error, and activation is never
  // reached.
  auto state = make_state(loopback_, [](std::function<void()>) { return EAGAIN; });
  auto result = start_audio_slot(*state, 1, "system");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), common::os_error_text(EAGAIN));
  // On Linux, EAGAIN is 11, and this is its text.
  EXPECT_EQ(result.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(loopback_->activations(), 0u);
}

// The names of this process's threads, from the system's process table.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists each thread under /proc/self/task, and that entry's comm file holds the thread's
  // name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST_F(AudioStateTest, CaptureRunsOnADetachedThreadNamedQlAudio) {
  auto count_audio_threads = [] {
    const auto names = thread_names();
    return std::count(names.begin(), names.end(), "ql-audio");
  };
  // Waits for capture threads left by earlier tests to end, so the count starts at zero.
  ASSERT_TRUE(eventually([&] { return count_audio_threads() == 0; }));
  ASSERT_TRUE(start_audio_slot(*state_, 0, "system").has_value());
  ASSERT_TRUE(start_audio_slot(*state_, 1, "system").has_value());
  // Two running slots mean two threads named ql-audio.
  EXPECT_TRUE(eventually([&] { return count_audio_threads() == 2; }));
  stop_audio_slot(state_->slots[0]);
  stop_audio_slot(state_->slots[1]);
  // Nobody joins them: they end by themselves.
  EXPECT_TRUE(eventually([&] { return count_audio_threads() == 0; }));
}

TEST_F(AudioStateTest, SlotSelection) {
  ASSERT_TRUE(start_audio_slot(*state_, 1, "system").has_value());
  EXPECT_TRUE(read_audio_slot(*state_, 1).has_value());
  // Only 1 selects the second slot; no slot, 0 and any other number select slot 0. After slot 1
  // starts, reads through any of these other selectors end.
  for (std::optional<std::uint8_t> first :
       {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(0),
        std::optional<std::uint8_t>(2), std::optional<std::uint8_t>(255)}) {
    expect_ended(first);
  }
  // 255 selects slot 0, so this start fills slot 0 and the reads below through none, 0 and 2 all
  // succeed.
  ASSERT_TRUE(start_audio_slot(*state_, 255, "system").has_value());
  for (std::optional<std::uint8_t> first :
       {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(0),
        std::optional<std::uint8_t>(2)}) {
    EXPECT_TRUE(read_audio_slot(*state_, first).has_value());
  }
  EXPECT_EQ(&select_audio_slot(*state_, 1), &state_->slots[1]);
  EXPECT_EQ(&select_audio_slot(*state_, std::nullopt), &state_->slots[0]);
  // The slots are independent: stopping one leaves the other running.
  stop_audio_slot(state_->slots[0]);
  expect_ended(0);
  EXPECT_TRUE(read_audio_slot(*state_, 1).has_value());
  stop_audio_slot(state_->slots[1]);
  expect_ended(1);
  expect_all_threads_end();
}

TEST_F(AudioStateTest, RejectedStartStopsTheRunningCapture) {
  ASSERT_TRUE(start_audio_slot(*state_, 0, "system").has_value());
  // slot_buffer takes the running session's buffer, so the test can watch the old capture finish
  // after the rejected start.
  auto old_buffer = slot_buffer(state_->slots[0]);
  auto result = start_audio_slot(*state_, 0, "w:0");
  ASSERT_FALSE(result.has_value());
  expect_ended(0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(old_buffer->lock);
    return old_buffer->finished;
  }));
  expect_all_threads_end();
}

// Reads against a session placed in the slot by hand, so nothing but the test fills the buffer.
class ReadTest : public AudioStateTest {
 protected:
  // The slot's lock is held while the session is placed, as for every access to a slot.
  void SetUp() override {
    std::lock_guard g(state_->slots[0].lock);
    state_->slots[0].session = session_;
  }
  // A session is a shared stop flag and a shared buffer. The test keeps both after the slot drops
  // its copy.
  AudioSession session_{std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<AudioBuffer>()};
};

TEST_F(ReadTest, EmptyRunningSlotGivesAnEmptyListAfterOneWait) {
  const auto started = std::chrono::steady_clock::now();
  auto read = read_audio_slot(*state_, 0);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
  // With no samples in a running slot, the read waits at least 90 ms before it returns an empty
  // list.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
}

TEST_F(ReadTest, QueuedSamplesThenEndedOnceFinished) {
  {
    std::lock_guard g(session_.buffer->lock);
    session_.buffer->samples = {0.0f, 1.0f, -1.0f, 0.5f};
    session_.buffer->finished = true;
  }
  // A finished buffer still hands out what it holds; only the next read ends.
  auto read = read_audio_slot(*state_, 0);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (std::vector<float>{0.0f, 1.0f, -1.0f, 0.5f}));
  expect_ended(0);
}

TEST_F(ReadTest, StopWakesTheWaitingReaderAndLaterReadsEnd) {
  std::optional<std::expected<std::vector<float>, common::Ended>> result;
  std::thread reader([&] { result = read_audio_slot(*state_, 0); });
  // The reader waits on the buffer; a stop wakes it (a late stop only lets the wait time out).
  std::this_thread::sleep_for(20ms);
  // The stop sets the session's stop flag, empties the slot and wakes the reader, which returns an
  // empty list rather than "ended".
  stop_audio_slot(state_->slots[0]);
  reader.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE((*result)->empty());
  EXPECT_TRUE(session_.stop->load());
  expect_ended(0);
}

TEST_F(ReadTest, StoppedSlotEndsEvenWithSamplesLeft) {
  {
    std::lock_guard g(session_.buffer->lock);
    session_.buffer->samples = {0.25f, 0.25f};
  }
  // A stop empties the slot at once, so the two queued samples are never read.
  stop_audio_slot(state_->slots[0]);
  expect_ended(0);
  stop_audio_slot(state_->slots[0]);  // a stop on an empty slot does nothing
  expect_ended(0);
}

TEST_F(AudioStateTest, FailingCaptureLeavesSamplesReadableThenEnded) {
  FakeLoopbackScript script;
  script.packets = {platform::fake::FakePacket{std::vector<float>(200, 0.5f), {}}};
  script.failing_call = FakeCall::kNextPacketSize;
  script.fail_after = 1;
  loopback_->set_script(script);
  ASSERT_TRUE(start_audio_slot(*state_, 0, "system").has_value());
  std::vector<float> all;
  // At most 100 reads bound the loop in case "ended" never comes. Samples may arrive over several
  // reads, so they are joined before the comparison.
  for (int i = 0; i < 100; ++i) {
    auto read = read_audio_slot(*state_, 0);
    if (!read) {
      EXPECT_EQ(read.error().text(), "ended");
      break;
    }
    all.insert(all.end(), read->begin(), read->end());
  }
  EXPECT_EQ(all, std::vector<float>(200, 0.5f));
  expect_ended(0);
  expect_all_threads_end();
}

TEST_F(AudioStateTest, StopDuringAPendingStartWins) {
  FakeLoopbackScript script;
  // The 300 ms completion delay keeps the start waiting long enough for the stop to arrive after
  // activation began.
  script.completion_delay = 300ms;
  loopback_->set_script(script);
  std::optional<std::expected<void, std::string>> result;
  std::thread starter([&] { result = start_audio_slot(*state_, 0, "system"); });
  ASSERT_TRUE(eventually([&] { return loopback_->activations() == 1; }));
  stop_audio_slot(state_->slots[0]);
  starter.join();
  // The stopped start reports "ended", yet its client was still started and stopped exactly once.
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), "ended");
  expect_ended(0);
  expect_all_threads_end();
  EXPECT_EQ(loopback_->clients_started(), 1u);
  EXPECT_EQ(loopback_->clients_stopped(), 1u);
}

TEST_F(AudioStateTest, RacingStartsLeaveTheTargetAskedForLast) {
  FakeLoopbackScript script;
  // The 400 ms delay keeps the first start pending while the second begins on the same slot.
  script.completion_delay = 400ms;
  loopback_->set_script(script);
  std::optional<std::expected<void, std::string>> first;
  std::optional<std::expected<void, std::string>> second;
  std::thread a([&] { first = start_audio_slot(*state_, 1, "app:42"); });
  ASSERT_TRUE(eventually([&] { return loopback_->activations() == 1; }));
  std::thread b([&] { second = start_audio_slot(*state_, 1, "w:43"); });
  a.join();
  b.join();
  // The later start wins. The first one sees its slot replaced and reports "ended", and only the
  // w:43 capture stays alive.
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), "ended");
  ASSERT_TRUE(second->has_value()) << second->error();
  ASSERT_TRUE(eventually([&] { return loopback_->clients_alive() == 1; }));
  const auto live = loopback_->live_targets();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].pid, 4343u);
  stop_audio_slot(state_->slots[1]);
  expect_all_threads_end();
}

TEST_F(AudioStateTest, ConcurrentStartsStopsAndReadsOnOneSlot) {
  FakeLoopbackScript script;
  script.packets = {platform::fake::FakePacket{std::vector<float>(96, 0.5f), {}}};
  script.repeat_packets = true;
  loopback_->set_script(script);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread index makes each thread's sequence of calls repeatable.
      std::mt19937 random(t);
      while (!done.load()) {
        switch (random() % 3) {
          case 0: {
            auto r = start_audio_slot(*state_, 0, (random() % 2) ? "system" : "app:42");
            // A start may fail only with "ended", as when another thread replaced or stopped the
            // slot first.
            if (!r) {
              EXPECT_EQ(r.error(), "ended");
            }
            break;
          }
          case 1:
            stop_audio_slot(state_->slots[0]);
            break;
          default: {
            auto r = read_audio_slot(*state_, 0);
            if (r) {
              // Reads return whole two-channel frames and never more than the cap.
              EXPECT_EQ(r->size() % 2, 0u);
              EXPECT_LE(r->size(), kMaxBufferedSamples);
            } else {
              EXPECT_EQ(r.error().text(), "ended");
            }
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  done.store(true);
  for (auto& t : threads) t.join();
  // At most the session stored last is still running.
  EXPECT_TRUE(eventually([&] { return loopback_->clients_alive() <= 1; }));
  stop_audio_slot(state_->slots[0]);
  expect_ended(0);
  expect_all_threads_end();
  // Every client started by any thread was stopped, so no capture thread outlives its session.
  EXPECT_EQ(loopback_->clients_started(), loopback_->clients_stopped());
}

}  // namespace
}  // namespace ql::audio
