#include "platform/loopback/pulse/stream_mixer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>


#include "platform/loopback/pulse/process_tree.h"

namespace ql::platform {
namespace {

std::vector<float> frames_of(std::initializer_list<float> left_right) { return left_right; }

TEST(StreamMixer, SumsInputsFrameByFrame) {
  StreamMixer mixer(100);
  const int a = mixer.add_input();
  const int b = mixer.add_input();
  const auto first = frames_of({1, 2, 3, 4, 5, 6});
  mixer.push(a, first.data(), 3);
  EXPECT_TRUE(mixer.pull().empty());  // b has not reached any frame yet
  const auto second = frames_of({10, 20, 30, 40});
  mixer.push(b, second.data(), 2);
  EXPECT_EQ(mixer.pull(), frames_of({11, 22, 33, 44}));
  mixer.push(b, nullptr, 1);  // a hole counts as silence
  EXPECT_EQ(mixer.pull(), frames_of({5, 6}));
  EXPECT_TRUE(mixer.pull().empty());
}

TEST(StreamMixer, SilentInputStopsHoldingTheOthersBackAfterTheLag) {
  StreamMixer mixer(4);
  const int playing = mixer.add_input();
  const int paused = mixer.add_input();
  std::vector<float> ones(2 * 10, 1.0f);
  mixer.push(playing, ones.data(), 3);
  EXPECT_TRUE(mixer.pull().empty());
  mixer.push(playing, ones.data(), 7);          // 10 frames, lag 10 > 4
  EXPECT_EQ(mixer.pull().size(), 2u * 6);       // all but the last 4 frames go out
  // The paused input resumes at the mixed-out point: its sound lines up with the newest frames.
  std::vector<float> twos(2 * 4, 2.0f);
  mixer.push(paused, twos.data(), 4);
  EXPECT_EQ(mixer.pull(), std::vector<float>(2 * 4, 3.0f));
}

TEST(StreamMixer, RemovedInputLeavesItsMixedFramesAndFreesTheOthers) {
  StreamMixer mixer(100);
  const int a = mixer.add_input();
  const int b = mixer.add_input();
  const auto data = frames_of({1, 1, 2, 2});
  mixer.push(a, data.data(), 2);
  mixer.remove_input(b);
  EXPECT_EQ(mixer.pull(), data);
  mixer.remove_input(a);
  EXPECT_EQ(mixer.input_count(), 0u);
  mixer.push(a, data.data(), 2);  // unknown inputs are ignored
  EXPECT_TRUE(mixer.pull().empty());
}

TEST(ProcessTree, DescendantsBelongToTheTree) {
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto parent = static_cast<std::uint32_t>(getppid());
  EXPECT_EQ(parent_process(self), parent);
  EXPECT_TRUE(is_in_process_tree(self, self));
  EXPECT_TRUE(is_in_process_tree(self, parent));
  EXPECT_TRUE(is_in_process_tree(self, 1));
  EXPECT_FALSE(is_in_process_tree(parent, self));
  EXPECT_FALSE(is_in_process_tree(1, self));
  EXPECT_FALSE(is_in_process_tree(0, self));

  // A child process, and a process that is gone.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(is_in_process_tree(static_cast<std::uint32_t>(child), self));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(parent_process(static_cast<std::uint32_t>(child)).has_value());
  EXPECT_FALSE(is_in_process_tree(static_cast<std::uint32_t>(child), self));
}

}  // namespace
}  // namespace ql::platform
