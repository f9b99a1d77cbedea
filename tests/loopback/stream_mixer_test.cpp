#include "platform/loopback/pulse/stream_mixer_pulse.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/loopback/pulse/process_tree_pulse.h"

namespace ql::platform::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = StreamMixer::Clock;

const Clock::time_point t0 = Clock::now();

std::vector<float> frames_of(std::initializer_list<float> left_right) { return left_right; }

std::size_t zeros_in(const std::vector<float>& samples) {
  return static_cast<std::size_t>(std::count(samples.begin(), samples.end(), 0.0f));
}

TEST(StreamMixer, SumsLiveInputsFrameByFrame) {
  StreamMixer mixer(t0);
  const int a = mixer.add_input();
  const int b = mixer.add_input();
  const auto first = frames_of({1, 2, 3, 4, 5, 6});
  mixer.push(a, first.data(), 3, t0);
  // `b` has sent nothing yet, so it holds nothing back.
  EXPECT_EQ(mixer.pull(t0), first);
  const auto second = frames_of({10, 20, 30, 40});
  mixer.push(b, second.data(), 2, t0 + 1ms);  // starts at the head
  EXPECT_TRUE(mixer.pull(t0 + 1ms).empty()) << "a has not reached those frames";
  mixer.push(a, first.data(), 3, t0 + 2ms);
  EXPECT_EQ(mixer.pull(t0 + 2ms), frames_of({11, 22, 33, 44}));
  mixer.push(b, nullptr, 1, t0 + 3ms);  // a hole counts as silence
  EXPECT_EQ(mixer.pull(t0 + 3ms), frames_of({5, 6}));
  EXPECT_TRUE(mixer.pull(t0 + 3ms).empty());
}

TEST(StreamMixer, LateSoundIsWaitedForAndNeverDoubled) {
  // A steady player whose sound reaches us in bursts, the longest gap 200 ms: the mix is exactly
  // its sound, however often we look in between.
  StreamMixer mixer(t0);
  const int player = mixer.add_input();
  std::vector<float> out;
  std::vector<float> sound(2 * 48000, 0.5f);
  std::size_t sent = 0;
  const std::vector<std::pair<std::chrono::milliseconds, std::size_t>> arrivals = {
      {10ms, 480}, {20ms, 480}, {220ms, 9600}, {230ms, 480}, {300ms, 3360}, {310ms, 480}};
  for (auto now = t0 + 10ms; now <= t0 + 400ms; now += 5ms) {
    for (const auto& [at, frames] : arrivals) {
      if (t0 + at == now) {
        mixer.push(player, sound.data(), frames, now);
        sent += frames;
      }
    }
    const auto chunk = mixer.pull(now);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(out.size(), sent * 2);
  EXPECT_EQ(zeros_in(out), 0u);
}

TEST(StreamMixer, NobodyPlayingRunsOnWithTheClock) {
  StreamMixer mixer(t0);
  EXPECT_EQ(mixer.pull(t0 + 100ms), std::vector<float>(2 * 4800, 0.0f));
  EXPECT_TRUE(mixer.pull(t0 + 100ms).empty());
  // A player that stops sending is taken for stalled after a while; the time since its last sound
  // goes out as silence, and its next sound starts at the head.
  const int player = mixer.add_input();
  std::vector<float> ones(2 * 480, 1.0f);
  mixer.push(player, ones.data(), 480, t0 + 110ms);
  EXPECT_EQ(mixer.pull(t0 + 110ms), ones);
  EXPECT_TRUE(mixer.pull(t0 + 300ms).empty()) << "not stalled yet";
  EXPECT_TRUE(mixer.pull(t0 + 500ms, false).empty()) << "not judged while we were held up";
  const auto silence = mixer.pull(t0 + 500ms);
  EXPECT_EQ(silence.size(), 2u * (24000 - 4800 - 480));
  EXPECT_EQ(zeros_in(silence), silence.size());
  mixer.push(player, ones.data(), 480, t0 + 505ms);
  EXPECT_EQ(mixer.pull(t0 + 505ms), ones);
  // Total: the clock's 500 ms, then the player's 10 ms.
}

TEST(StreamMixer, RemovedInputFreesTheOthersAndALongHoldUpIsCut) {
  StreamMixer mixer(t0);
  const int a = mixer.add_input();
  const int b = mixer.add_input();
  const auto data = frames_of({1, 1, 2, 2});
  mixer.push(a, data.data(), 2, t0);
  mixer.push(b, data.data(), 1, t0);
  EXPECT_EQ(mixer.pull(t0), frames_of({2, 2}));
  mixer.remove_input(b);
  EXPECT_EQ(mixer.pull(t0), frames_of({2, 2}));
  mixer.remove_input(a);
  EXPECT_EQ(mixer.input_count(), 0u);
  mixer.push(a, data.data(), 2, t0);  // unknown inputs are ignored
  EXPECT_TRUE(mixer.pull(t0).empty());
  // Ten seconds without a look: only the newest two come out.
  EXPECT_EQ(mixer.pull(t0 + 10s).size(), 2u * StreamMixer::kMaxPullFrames);
  EXPECT_TRUE(mixer.pull(t0 + 10s).empty());
}

TEST(ProcessTree, DescendantsBelongToTheTree) {
  const ProcessTable processes;
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto parent = static_cast<std::uint32_t>(getppid());
  EXPECT_EQ(processes.parent(self), parent);
  EXPECT_TRUE(processes.is_in_tree(self, self));
  EXPECT_TRUE(processes.is_in_tree(self, parent));
  EXPECT_TRUE(processes.is_in_tree(self, 1));
  EXPECT_FALSE(processes.is_in_tree(parent, self));
  EXPECT_FALSE(processes.is_in_tree(1, self));
  EXPECT_FALSE(processes.is_in_tree(0, self));

  // A child process, and a process that is gone.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(processes.is_in_tree(static_cast<std::uint32_t>(child), self));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(processes.parent(static_cast<std::uint32_t>(child)).has_value());
  EXPECT_FALSE(processes.is_in_tree(static_cast<std::uint32_t>(child), self));
}

}  // namespace
}  // namespace ql::platform::pulse
