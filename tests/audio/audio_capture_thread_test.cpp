/*
 * Tests the audio capture thread and its two helpers against a scripted FakeLoopback.
 * silence_frames turns elapsed time into frames of silence at 48,000 frames per second.
 * append_frames adds interleaved two-channel frames to a shared AudioBuffer and drops the oldest
 * whole frames beyond kMaxBufferedSamples. CaptureThreadRun starts audio_capture_thread on a real
 * thread with a stop flag, the buffer and a report channel. The thread reports once on start and,
 * if a loop call later fails, sends a second report with the error before it marks the buffer
 * finished.
 */
#include "audio/audio_capture_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio_test_support.h"

namespace ql::audio {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeCall;
using platform::fake::FakeLoopback;
using platform::fake::FakeLoopbackScript;
using platform::fake::FakePacket;
using testing::eventually;

// Runs one capture thread against the fake layer; the test stops and joins it.
class CaptureThreadRun {
 public:
  // The buffer defaults to a new one but can be passed in already filled, as the stall test does.
  explicit CaptureThreadRun(FakeLoopbackScript script,
                            std::shared_ptr<AudioBuffer> buffer = std::make_shared<AudioBuffer>())
      : loopback_(std::make_shared<FakeLoopback>()), buffer_(std::move(buffer)) {
    loopback_->set_script(std::move(script));
    auto [sender, receiver] = common::make_channel<StartReport>();
    // The receiver sits in an optional so it can be set here, once the channel has been made in
    // the constructor body.
    receiver_.emplace(std::move(receiver));
    // The thread gets the stop flag and buffer as shared pointers, so the test and the thread both
    // keep them alive. The target is pid 4242 with its process tree included.
    thread_ = std::thread(
        audio_capture_thread, std::move(sender), stop_, buffer_,
        platform::LoopbackTarget{4242u, platform::LoopbackMode::kIncludeTargetTree}, loopback_);
  }
  ~CaptureThreadRun() {
    // The stop flag is set before join: the tests show the thread ends once it sees the flag, so
    // join would otherwise wait on a running loop.
    stop_->store(true);
    thread_.join();
  }

  StartReport first_report() {
    auto report = receiver_->recv_timeout(10s);
    EXPECT_TRUE(report.has_value());
    // On timeout the EXPECT has already failed. Returning a report that carries an error text also
    // makes the caller's ASSERT_FALSE stop the test.
    return report.value_or(StartReport{"no report"});
  }
  bool finished() {
    // Every accessor takes the buffer's lock because the capture thread writes the buffer
    // concurrently.
    std::lock_guard g(buffer_->lock);
    return buffer_->finished;
  }
  std::vector<float> samples() {
    std::lock_guard g(buffer_->lock);
    return {buffer_->samples.begin(), buffer_->samples.end()};
  }
  std::size_t size() {
    std::lock_guard g(buffer_->lock);
    return buffer_->samples.size();
  }

  FakeLoopback& loopback() { return *loopback_; }
  std::atomic<bool>& stop() { return *stop_; }
  common::Receiver<StartReport>& receiver() { return *receiver_; }

 private:
  std::shared_ptr<FakeLoopback> loopback_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AudioBuffer> buffer_;
  std::optional<common::Receiver<StartReport>> receiver_;
  std::thread thread_;
};

// Builds a packet of `frames` two-channel frames, every sample equal to value, with no flags set.
FakePacket data_packet(std::uint32_t frames, float value) {
  return FakePacket{std::vector<float>(frames * 2, value), {}};
}

TEST(SilenceFrames, WholeMicrosecondsTimesRate) {
  // Elapsed time is truncated to whole microseconds, multiplied by 48,000 per second, and rounded
  // down. The year case, 31,536,000 s × 48,000 = 1,513,728,000,000, shows that the product fits in
  // 64 bits.
  const struct {
    std::chrono::nanoseconds elapsed;
    std::uint64_t frames;
  } cases[] = {
      {30ms, 1440},                                  // 2,880 zero samples
      {std::chrono::nanoseconds(30'020'999), 1440},  // 30,020 µs: 1,440.96 rounds down
      {std::chrono::nanoseconds(999), 0},            // below one microsecond
      {1s, 48000},
      {std::chrono::microseconds(1), 0},
      {std::chrono::microseconds(21), 1},  // 1.008
      {std::chrono::hours(24 * 365), 1'513'728'000'000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(silence_frames(c.elapsed), c.frames);
  }
}

TEST(AppendFrames, KeepsTheNewestWholeFrames) {
  AudioBuffer buffer;
  std::lock_guard guard(buffer.lock);
  std::vector<float> first(40000);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<float>(i);
  append_frames(buffer, first.data(), first.size() / 2);
  // 20,000 frames fit under the 48,000-sample cap, so nothing is dropped yet.
  EXPECT_EQ(buffer.samples.size(), 40000u);

  std::vector<float> second(20002, -1.0f);  // 10,001 frames: pushes 12,002 old samples out
  append_frames(buffer, second.data(), second.size() / 2);
  ASSERT_EQ(buffer.samples.size(), kMaxBufferedSamples);
  EXPECT_EQ(buffer.samples.front(), 12002.0f);  // a left sample: frames stay whole
  EXPECT_EQ(buffer.samples.back(), -1.0f);

  std::vector<float> big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i);
  append_frames(buffer, big.data(), big.size() / 2);
  ASSERT_EQ(buffer.samples.size(), kMaxBufferedSamples);
  // The 100,000 new samples alone exceed the cap, so only the last 48,000 of them stay. The first
  // kept value is 100,000 − 48,000 = 52,000.
  EXPECT_EQ(buffer.samples.front(), 52000.0f);
  EXPECT_EQ(buffer.samples.back(), 99999.0f);

  append_frames(buffer, nullptr, 1'000'000'000ull);  // only 48,000 zeros are ever made
  ASSERT_EQ(buffer.samples.size(), kMaxBufferedSamples);
  EXPECT_TRUE(
      std::all_of(buffer.samples.begin(), buffer.samples.end(), [](float s) { return s == 0.0f; }));
}

TEST(CaptureThread, SilentAndDatalessPacketsBecomeZeros) {
  FakeLoopbackScript script;
  FakePacket silent = data_packet(3, 0.25f);
  // The silent flag wins over the data the packet carries. Its 3 frames of 0.25 arrive as 6 zeros
  // and the 4 dataless frames as 8 more. Only the last packet's 2 frames keep their 0.75, for 18
  // samples in all.
  silent.flags = platform::kPacketFlagSilent | 1;
  FakePacket dataless{{}, 4u};
  dataless.null_data = true;
  script.packets = {silent, dataless, data_packet(2, 0.75f)};
  CaptureThreadRun run(script);
  ASSERT_FALSE(run.first_report().error);
  ASSERT_TRUE(eventually([&] { return run.size() >= 18; }));
  const std::vector<float> expected = {0, 0, 0, 0, 0, 0,     0,     0,     0,
                                       0, 0, 0, 0, 0, 0.75f, 0.75f, 0.75f, 0.75f};
  const auto samples = run.samples();
  EXPECT_EQ(std::vector<float>(samples.begin(), samples.begin() + 18), expected);
}

TEST(CaptureThread, QuietTargetYieldsZerosInWholeFrames) {
  CaptureThreadRun run(FakeLoopbackScript{});
  ASSERT_FALSE(run.first_report().error);
  // With no packets scripted, the thread still writes silence. 2,880 samples are 1,440 frames, or
  // 30 ms.
  ASSERT_TRUE(eventually([&] { return run.size() >= 2880; }));
  const auto samples = run.samples();
  EXPECT_EQ(samples.size() % 2, 0u);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));
}

TEST(CaptureThread, LateSoundIsFilledOnlyWhereTheCaptureKeepsNoTime) {
  // Two packets 30 ms of sound each, the second one 150 ms late.
  for (const bool keeps_time : {false, true}) {
    SCOPED_TRACE(keeps_time);
    FakeLoopbackScript script;
    FakePacket late = data_packet(1440, 0.5f);
    late.ready_after = 150ms;
    script.packets = {data_packet(1440, 0.5f), late};
    script.keeps_time = keeps_time;
    CaptureThreadRun run(script);
    ASSERT_FALSE(run.first_report().error);
    // The test waits until both packets are released, then 60 ms more, to give the thread time to
    // add anything it would write after the late packet.
    ASSERT_TRUE(eventually([&] { return run.loopback().packets_released() == 2; }));
    std::this_thread::sleep_for(60ms);
    const auto samples = run.samples();
    const auto zeros = std::count(samples.begin(), samples.end(), 0.0f);
    if (keeps_time) {
      // Its own clock says nothing was missing: exactly the sound, nothing added.
      EXPECT_EQ(samples, std::vector<float>(2 * 2880, 0.5f));
    } else {
      // Nothing arrived for more than 30 ms, so silence stood in for the wait.
      EXPECT_GE(zeros, 2 * 4800);
      EXPECT_EQ(samples.size() - static_cast<std::size_t>(zeros), 2u * 2880);
    }
  }
}

TEST(CaptureThread, UnreadSoundKeepsTheNewest48000Samples) {
  FakeLoopbackScript script;
  std::vector<float> ramp(2 * 997);  // an odd frame count
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  script.packets = {FakePacket{ramp, {}}};
  script.repeat_packets = true;
  CaptureThreadRun run(script);
  ASSERT_FALSE(run.first_report().error);
  // More than 200 packets of 1,994 samples each far exceed the cap, so the buffer has been trimmed
  // many times.
  ASSERT_TRUE(eventually([&] { return run.loopback().packets_released() > 200; }));
  const auto samples = run.samples();
  ASSERT_EQ(samples.size(), kMaxBufferedSamples);
  // Whole frames: each left sample of the ramp sits at an even index.
  for (std::size_t i = 0; i < 64; i += 2) EXPECT_EQ(static_cast<int>(samples[i]) % 2, 0) << i;
}

TEST(CaptureThread, StallOfHalfASecondLeaves48000Zeros) {
  auto buffer = std::make_shared<AudioBuffer>();
  // 48,000 samples are 24,000 frames, or 500 ms. A 600 ms stall makes more silence than that, so
  // every old sample must be pushed out.
  buffer->samples.assign(kMaxBufferedSamples, 1.0f);  // older sound nobody read
  FakeLoopbackScript script;
  FakePacket stall{{}, 0u};
  stall.stall_before = 600ms;
  script.packets = {stall};
  CaptureThreadRun run(script, buffer);
  ASSERT_FALSE(run.first_report().error);
  ASSERT_TRUE(eventually([&] {
    const auto s = run.samples();
    return std::all_of(s.begin(), s.end(), [](float v) { return v == 0.0f; });
  }));
  EXPECT_EQ(run.size(), kMaxBufferedSamples);
}

TEST(CaptureThread, StopEndsTheThreadAndReleasesTheClient) {
  CaptureThreadRun run(FakeLoopbackScript{});
  ASSERT_FALSE(run.first_report().error);
  run.stop().store(true);
  ASSERT_TRUE(eventually([&] { return run.finished(); }, 5s));
  // After the stop, the thread marks the buffer finished and stops and releases its single client.
  EXPECT_EQ(run.loopback().clients_stopped(), 1u);
  EXPECT_EQ(run.loopback().clients_alive(), 0);
  // A stop is no error: the only report is the success.
  EXPECT_FALSE(run.receiver().try_recv().has_value());
}

TEST(CaptureThread, FailingLoopCallKeepsQueuedSamplesThenFinishes) {
  const struct {
    const char* name;
    FakeCall call;
    std::size_t samples;
  } cases[] = {
      {"next packet size", FakeCall::kNextPacketSize, 200},
      {"get buffer", FakeCall::kGetBuffer, 200},
      {"release buffer", FakeCall::kReleaseBuffer, 400},
  };
  // With fail_after set to 1, the expected counts show the split. A failing next-packet-size or
  // get-buffer call leaves only the first 100-frame packet, 200 samples. A failing release still
  // leaves both packets, 400 samples.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoopbackScript script;
    script.packets = {data_packet(100, 0.5f), data_packet(100, 0.5f)};
    script.failing_call = c.call;
    script.fail_after = 1;
    script.error_message = "device gone";
    CaptureThreadRun run(script);
    ASSERT_FALSE(run.first_report().error);
    ASSERT_TRUE(eventually([&] { return run.finished(); }, 5s));
    // The failure arrives as a second report after the success, its message behind a fixed prefix.
    // The client is released in every case.
    auto late = run.receiver().recv_timeout(1s);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->error, "захват звука: device gone");
    EXPECT_EQ(run.samples(), std::vector<float>(c.samples, 0.5f));
    EXPECT_EQ(run.loopback().clients_alive(), 0);
  }
}

}  // namespace
}  // namespace ql::audio
