// The audio slots on PipeWire: a private PipeWire with WirePlumber and its PulseAudio server,
// players that speak PipeWire itself (pw-play), windows on a private X server.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "loopback/sound_server_test.h"

namespace ql::testing {
namespace {

using PipeWireTest = SoundServerTest;

TEST_F(PipeWireTest, NativePlayerIsCapturedByItsWindow) {
  // The process id of a native player is on its client, not on its stream.
  TempDir scratch;
  DetachedProcess terminal("xterm -title ql-pw-terminal -e pw-play " + tone(440),
                           (scratch.path() / "terminal").string());
  DetachedProcess other("pw-play " + tone(660), (scratch.path() / "other").string());
  const std::uint64_t window = find_window("ql-pw-terminal");
  ASSERT_NE(window, 0u);
  DesktopWindowPid window_pid;
  auto state = make_audio_state(std::ref(window_pid));
  auto started = start_audio_slot(*state, 0, "w:" + std::to_string(window));
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto samples = steady_sound(*state, 0, 440);
  EXPECT_NEAR(tone_level(samples, 440), 0.5, 0.02);
  EXPECT_LT(tone_amplitude(samples, 660), 0.01);
  stop_audio_slot(state->slots[0]);
}

TEST_F(PipeWireTest, SystemLeavesOutOurOwnPlayerBehindAVirtualSink) {
  DefaultRemapSink remap;
  ASSERT_TRUE(remap.ok());
  ChildProcess own_child({"pw-play", tone(880)});  // ours, a native player
  TempDir scratch;
  DetachedProcess native("pw-play " + tone(440), (scratch.path() / "native").string());
  DetachedProcess pulse("paplay " + tone(660), (scratch.path() / "pulse").string());
  auto state = make_audio_state([](std::uint64_t) { return 0u; });
  ASSERT_TRUE(start_audio_slot(*state, 0, "system").has_value());
  read_until_tone(*state, 0, 440);
  const auto samples = steady_sound(*state, 0, 660);
  EXPECT_NEAR(tone_level(samples, 440), 0.5, 0.02);
  EXPECT_NEAR(tone_level(samples, 660), 0.5, 0.02);
  EXPECT_LT(tone_amplitude(samples, 880), 0.01);
  stop_audio_slot(state->slots[0]);
}

TEST_F(PipeWireTest, SandboxedNativePlayersAreToldApartByTheServer) {
  // Both players call themselves 2 in their sandboxes; PipeWire knows their real processes.
  TempDir scratch;
  DetachedProcess a(
      in_pid_namespace("pw-play " + tone(440) + " & exec xlogo -title ql-pw-sandbox-a"),
      (scratch.path() / "a").string());
  DetachedProcess b(
      in_pid_namespace("pw-play " + tone(660) + " & exec xlogo -title ql-pw-sandbox-b"),
      (scratch.path() / "b").string());
  const std::uint64_t window_a = find_window("ql-pw-sandbox-a");
  ASSERT_NE(window_a, 0u);
  ASSERT_NE(find_window("ql-pw-sandbox-b"), 0u);
  DesktopWindowPid window_pid;
  auto state = make_audio_state(std::ref(window_pid));
  auto started = start_audio_slot(*state, 0, "w:" + std::to_string(window_a));
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto samples = steady_sound(*state, 0, 440);
  EXPECT_NEAR(tone_level(samples, 440), 0.5, 0.02);
  EXPECT_LT(tone_amplitude(samples, 660), 0.01);
  stop_audio_slot(state->slots[0]);
}

TEST_F(PipeWireTest, CaptureKeepsTheServersUsualCycle) {
  // PipeWire runs every program's sound in cycles no longer than the shortest latency a client
  // asks for; a capture that asked for less than the usual 1024 frames would make every player
  // on the desktop drop out sooner on a busy machine.
  TempDir scratch;
  DetachedProcess player("pw-play " + tone(440), (scratch.path() / "player").string());
  auto state = make_audio_state([](std::uint64_t) { return 0u; });
  ASSERT_TRUE(start_audio_slot(*state, 0, "system").has_value());
  read_until_tone(*state, 0, 440);
  const std::string listing = command_output("pactl list source-outputs").value_or("");
  const std::regex latency(R"(node\.latency = "(\d+)/48000")");
  int streams = 0;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), latency);
       it != std::sregex_iterator(); ++it, ++streams) {
    EXPECT_GE(std::stoi((*it)[1]), 1024) << it->str();
  }
  EXPECT_GT(streams, 0) << listing;
  stop_audio_slot(state->slots[0]);
}

}  // namespace
}  // namespace ql::testing
