// Sound capture while the machine is overloaded: twice as many busy loops as there are cores.
// A steady tone is captured for 20 s; it must come out whole (no silence put in where the sound
// was only late) and exactly as long as the time that passed (late sound never added twice).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>

#include "audio/audio_state.h"
#include "loopback/pulse_test_support.h"
#include "platform/loopback/pulse/loopback_pulse.h"

namespace ql::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ql::testing::ChildProcess;

constexpr auto kCaptureTime = 20s;

// The longest run of silent frames in the left channel, in frames.
std::size_t longest_silence(const std::vector<float>& samples) {
  std::size_t longest = 0, run = 0;
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    run = std::fabs(samples[i]) < 1e-4f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(SoundUnderLoad, SteadyToneKeepsWallTimeWithoutHoles) {
  ql::testing::TempDir dir;
  const auto tone = dir.path() / "440.wav";
  ASSERT_TRUE(ql::testing::write_tone(tone, 440, 60));
  ChildProcess player({"paplay", tone.string()});
  ASSERT_GT(player.pid(), 0);
  AudioState state(
      AudioEnvironment{platform::pulse::make_pulse_loopback(),
                       [&](std::uint64_t) { return static_cast<std::uint32_t>(player.pid()); },
                       static_cast<std::uint32_t>(getpid()),
                       {}});
  auto started = start_audio_slot(state, 0, "app:1");
  ASSERT_TRUE(started.has_value()) << started.error();

  // Until the tone plays steadily.
  std::vector<float> recent;
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && !(recent.size() >= 9600 && ql::testing::has_tone(recent, 440) &&
                                      longest_silence(recent) < 48)) {
    auto read = read_audio_slot(state, 0);
    ASSERT_TRUE(read.has_value());
    recent.insert(recent.end(), read->begin(), read->end());
    if (recent.size() > 9600) recent.erase(recent.begin(), recent.end() - 9600);
  }
  ASSERT_TRUE(ql::testing::has_tone(recent, 440)) << "the tone never came";

  std::vector<std::unique_ptr<ChildProcess>> load;
  const unsigned busy = 2 * std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < busy; ++i) {
    load.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c", "while :; do :; done"}));
  }
  std::vector<float> captured;
  captured.reserve(2 * 48000 * 22);
  ASSERT_TRUE(read_audio_slot(state, 0).has_value());  // what came before the load
  const auto begun = Clock::now();
  while (Clock::now() - begun < kCaptureTime) {
    auto read = read_audio_slot(state, 0);
    ASSERT_TRUE(read.has_value());
    captured.insert(captured.end(), read->begin(), read->end());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begun).count();
  load.clear();
  stop_audio_slot(state.slots[0]);

  const double length = static_cast<double>(captured.size() / 2) / 48000.0;
  const double hole_ms = static_cast<double>(longest_silence(captured)) / 48.0;
  double lowest = 1, highest = 0;
  for (std::size_t at = 0; at + 9600 <= captured.size(); at += 9600) {
    const double level =
        ql::testing::tone_amplitude(std::span<const float>(captured).subspan(at, 9600), 440);
    lowest = std::min(lowest, level);
    highest = std::max(highest, level);
  }
  std::printf(
      "%u busy loops: %.3f s of sound in %.3f s (%+.2f %%), longest hole %.1f ms, "
      "tone level per 100 ms %.3f..%.3f\n",
      busy, length, wall, 100.0 * (length - wall) / wall, hole_ms, lowest, highest);
  EXPECT_NEAR(length, wall, wall / 100);
  EXPECT_LE(hole_ms, 40.0);
  // Sound added twice, or cut, would show as a level off the played 0.5 somewhere.
  EXPECT_GT(lowest, 0.4);
  EXPECT_LT(highest, 0.55);
}

}  // namespace
}  // namespace ql::audio
