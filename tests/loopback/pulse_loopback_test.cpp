// The audio slots over the real sound-server backend: a private PulseAudio with a null sink (and
// a private X server whose windows the real desktop layer resolves to processes), tones played by
// real players.
#include <gtest/gtest.h>

#include <mutex>

#include "audio/audio_capture_thread.h"
#include "loopback/sound_server_test.h"

namespace ql::audio {
namespace {

using namespace std::chrono_literals;
using ql::testing::ChildProcess;
using ql::testing::DefaultRemapSink;
using ql::testing::DesktopWindowPid;
using ql::testing::DetachedProcess;
using ql::testing::find_window;
using ql::testing::has_tone;
using ql::testing::in_pid_namespace;
using ql::testing::TempDir;
using ql::testing::tone_amplitude;
using ql::testing::tone_level;

using PulseAudioTest = ql::testing::SoundServerTest;

TEST_F(PulseAudioTest, WindowTargetCapturesOnlyThatProgram) {
  // The window belongs to a terminal whose child plays 440 Hz; another program plays 660 Hz.
  DesktopWindowPid window_pid;
  ChildProcess terminal({"xterm", "-title", "ql-terminal", "-e", "paplay", tone(440)});
  ASSERT_GT(terminal.pid(), 0);
  TempDir scratch;
  DetachedProcess other("paplay " + tone(660), (scratch.path() / "pid").string());
  ASSERT_GT(other.pid(), 0);

  const std::uint64_t window = find_window("ql-terminal");
  ASSERT_NE(window, 0u);
  ASSERT_EQ(window_pid(window), static_cast<std::uint32_t>(terminal.pid()));

  auto state = make_audio_state(std::ref(window_pid));
  for (const std::string prefix : {"w:", "app:+"}) {
    SCOPED_TRACE(prefix);
    auto started = start_audio_slot(*state, 1, prefix + std::to_string(window));
    ASSERT_TRUE(started.has_value()) << started.error();
    const auto samples = read_until_tone(*state, 1, 440);
    EXPECT_TRUE(has_tone(samples, 440));
    EXPECT_FALSE(has_tone(samples, 660));
  }
  stop_audio_slot(state->slots[1]);
  auto after = read_audio_slot(*state, 1);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "ended");

  // Our own window is refused; a window that is gone names no process.
  const auto own =
      make_audio_state([](std::uint64_t) { return static_cast<std::uint32_t>(getpid()); });
  const auto refused = start_audio_slot(*own, 0, "w:5");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "нельзя показать звук самих чатов");
  terminal.end();
  ASSERT_TRUE(ql::testing::eventually([&] { return window_pid(window) == 0; }));
  const auto closed = start_audio_slot(*state, 0, "w:" + std::to_string(window));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), "окно уже закрыто");
}

TEST_F(PulseAudioTest, SystemLeavesOutOurOwnProcessTreeAndFollowsNewPlayers) {
  auto state = make_audio_state([](std::uint64_t) { return 0u; });
  // Started before anything plays: players that appear later are picked up.
  auto started = start_audio_slot(*state, std::nullopt, "system");
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto silence = read_for(*state, std::nullopt, 300ms);
  EXPECT_FALSE(silence.ended);
  EXPECT_FALSE(silence.samples.empty());
  EXPECT_EQ(silence.samples.size() % 2, 0u);

  ChildProcess own_child({"paplay", tone(440)});  // our descendant: stays out
  TempDir scratch;
  DetachedProcess other("paplay " + tone(660), (scratch.path() / "pid").string());
  ASSERT_GT(other.pid(), 0);
  const auto samples = read_until_tone(*state, std::nullopt, 660);
  EXPECT_TRUE(has_tone(samples, 660));
  EXPECT_FALSE(has_tone(samples, 440));

  // Both slots may capture at once: the child's own tone by its pid in the second slot.
  auto by_pid = make_audio_state(
      [&](std::uint64_t w) { return w == 42 ? static_cast<std::uint32_t>(own_child.pid()) : 0u; });
  ASSERT_TRUE(start_audio_slot(*by_pid, 1, "app:42").has_value());
  const auto child_samples = read_until_tone(*by_pid, 1, 440);
  EXPECT_TRUE(has_tone(child_samples, 440));
  EXPECT_FALSE(has_tone(child_samples, 660));
  stop_audio_slot(by_pid->slots[1]);
  stop_audio_slot(state->slots[0]);
}

TEST_F(PulseAudioTest, ServerGoingAwayEndsTheSessionAfterQueuedSamples) {
  TempDir runtime;
  const std::string socket = (runtime.path() / "native").string();
  ChildProcess server(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
       "--use-pid-file=no", "--system=false", "-L",
       "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
       "module-null-sink sink_name=ql_private rate=48000 channels=2"},
      // Kept off the session bus and the X server, where the suite's own server is known.
      {"PULSE_RUNTIME_PATH=" + runtime.path().string(),
       "PULSE_STATE_PATH=" + runtime.path().string(),
       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime.path() / "no-bus").string(), "DISPLAY="});
  ASSERT_TRUE(ql::testing::eventually([&] { return std::filesystem::exists(socket); }));
  ASSERT_TRUE(ql::testing::eventually([&] {
    ChildProcess info({"pactl", "list", "short", "sinks"}, {"PULSE_SERVER=unix:" + socket});
    return info.wait_exit(10s) == 0;
  }));
  ChildProcess player({"paplay", tone(440)}, {"PULSE_SERVER=unix:" + socket});
  auto state = make_audio_state(
      [&](std::uint64_t) { return static_cast<std::uint32_t>(player.pid()); }, {"unix:" + socket});
  auto started = start_audio_slot(*state, 0, "app:1");
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(has_tone(read_until_tone(*state, 0, 440), 440));

  // Let sound queue up unread, then take the server away.
  std::this_thread::sleep_for(200ms);
  server.end(SIGKILL);
  const auto rest = read_for(*state, 0, 20s);
  EXPECT_TRUE(rest.ended);
  EXPECT_GT(rest.samples.size(), 0u);
  EXPECT_EQ(rest.samples.size() % 2, 0u);
  auto again = read_audio_slot(*state, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "ended");
}

TEST_F(PulseAudioTest, NoServerIsAClearRejectionWithinTheWait) {
  TempDir nowhere;
  auto state = make_audio_state([](std::uint64_t) { return 0u; },
                                {"unix:" + (nowhere.path() / "native").string()});
  const auto begun = std::chrono::steady_clock::now();
  auto started = start_audio_slot(*state, 0, "system");
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("захват звука")) << started.error();
  EXPECT_NE(started.error().find("Connection refused"), std::string::npos) << started.error();
  EXPECT_LT(took, 6s);
  auto read = read_audio_slot(*state, 0);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "ended");
}

TEST_F(PulseAudioTest, VirtualSinkForwardsNoSoundTwiceAndNoneOfOurs) {
  // Everything plays into a virtual sink, whose own output stream carries the sum onward.
  DefaultRemapSink remap;
  ASSERT_TRUE(remap.ok());
  ChildProcess own_child({"paplay", tone(440)});  // ours
  TempDir scratch;
  DetachedProcess other("paplay " + tone(660), (scratch.path() / "pid").string());
  ASSERT_GT(other.pid(), 0);
  DesktopWindowPid window_pid;
  DetachedProcess terminal("xterm -title ql-remap-terminal -e paplay " + tone(880),
                           (scratch.path() / "terminal").string());
  const std::uint64_t window = find_window("ql-remap-terminal");
  ASSERT_NE(window, 0u);

  auto state = make_audio_state(std::ref(window_pid));
  ASSERT_TRUE(start_audio_slot(*state, 0, "system").has_value());
  ASSERT_TRUE(start_audio_slot(*state, 1, "w:" + std::to_string(window)).has_value());
  // Each tone at the level it was played at (0.5): exactly once, and ours not at all.
  read_until_tone(*state, 0, 880);
  const auto system = steady_sound(*state, 0, 660);
  EXPECT_NEAR(tone_level(system, 660), 0.5, 0.02);
  EXPECT_NEAR(tone_level(system, 880), 0.5, 0.02);
  EXPECT_LT(tone_amplitude(system, 440), 0.01);
  const auto program = steady_sound(*state, 1, 880);
  EXPECT_NEAR(tone_level(program, 880), 0.5, 0.02);
  EXPECT_LT(tone_amplitude(program, 660), 0.01);
  EXPECT_LT(tone_amplitude(program, 440), 0.01);
  stop_audio_slot(state->slots[0]);
  stop_audio_slot(state->slots[1]);
}

TEST_F(PulseAudioTest, WindowWithoutProcessPropertyIsFoundThroughTheXServer) {
  // xlogo states no _NET_WM_PID; the X server knows its process, whose child plays 440 Hz.
  TempDir scratch;
  DetachedProcess logo("sh -c 'paplay " + tone(440) + " & exec xlogo -title ql-plain-logo'",
                       (scratch.path() / "pid").string());
  const std::uint64_t window = find_window("ql-plain-logo");
  ASSERT_NE(window, 0u);
  ASSERT_FALSE(ql::testing::command_output("xprop -id " + std::to_string(window) +
                                           " _NET_WM_PID | grep -q ="))
      << "has _NET_WM_PID";
  DesktopWindowPid window_pid;
  EXPECT_EQ(window_pid(window), static_cast<std::uint32_t>(logo.pid()));
  EXPECT_EQ(window_pid.desktop().window_facts(window).process_name, "xlogo");

  auto state = make_audio_state(std::ref(window_pid));
  auto started = start_audio_slot(*state, 0, "w:" + std::to_string(window));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(has_tone(read_until_tone(*state, 0, 440), 440));
  stop_audio_slot(state->slots[0]);
}

TEST_F(PulseAudioTest, SandboxedProgramsAreNeverMixedUp) {
  // Three PID-namespace sandboxes, each a window (xlogo, process 1 inside) whose child plays:
  // two with the same player, both calling themselves 2 inside; one with another player.
  // A sandboxed player calling itself 2 anywhere on the machine may own the third one's stream,
  // and another run of this suite starts the very same sandboxes: the suite sees only its own.
  ASSERT_TRUE(ql::testing::own_process_table()) << "not run through run-with-servers --pidns";
  TempDir scratch;
  const auto pid_file = [&](const char* name) { return (scratch.path() / name).string(); };
  DetachedProcess a(in_pid_namespace("paplay " + tone(440) + " & exec xlogo -title ql-sandbox-a"),
                    pid_file("a"));
  DetachedProcess b(in_pid_namespace("paplay " + tone(660) + " & exec xlogo -title ql-sandbox-b"),
                    pid_file("b"));
  DetachedProcess c(in_pid_namespace("ffmpeg -nostdin -loglevel quiet -re -i " + tone(880) +
                                     " -f pulse default & exec xlogo -title ql-sandbox-c"),
                    pid_file("c"));
  const std::uint64_t window_a = find_window("ql-sandbox-a");
  const std::uint64_t window_b = find_window("ql-sandbox-b");
  const std::uint64_t window_c = find_window("ql-sandbox-c");
  ASSERT_NE(window_a, 0u);
  ASSERT_NE(window_b, 0u);
  ASSERT_NE(window_c, 0u);
  DesktopWindowPid window_pid;
  // The windows name their real processes, not the sandbox's number for them.
  const auto facts = window_pid.desktop().window_facts(window_a);
  ASSERT_TRUE(facts.pid);
  EXPECT_GT(*facts.pid, 1u);
  EXPECT_EQ(facts.process_name, "xlogo");

  auto state = make_audio_state(std::ref(window_pid));
  // Everything but ours: all three (none of them is our descendant).
  ASSERT_TRUE(start_audio_slot(*state, 1, "system").has_value());
  auto system = read_until_tone(*state, 1, 440);
  system = read_until_tone(*state, 1, 660);
  system = read_until_tone(*state, 1, 880);
  EXPECT_TRUE(has_tone(system, 440) && has_tone(system, 660) && has_tone(system, 880));
  stop_audio_slot(state->slots[1]);

  // The two players that call themselves alike cannot be told apart: refused, never mixed.
  for (const std::uint64_t window : {window_a, window_b}) {
    auto refused = start_audio_slot(*state, 0, "w:" + std::to_string(window));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kTargetNotSeparableText);
    EXPECT_FALSE(read_audio_slot(*state, 0).has_value());
  }
  // The third is told apart by its program: exactly its own sound.
  auto started = start_audio_slot(*state, 0, "w:" + std::to_string(window_c));
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto samples = steady_sound(*state, 0, 880);
  EXPECT_NEAR(tone_level(samples, 880), 0.5, 0.02);
  EXPECT_LT(tone_amplitude(samples, 440), 0.01);
  EXPECT_LT(tone_amplitude(samples, 660), 0.01);
  stop_audio_slot(state->slots[0]);
}

}  // namespace
}  // namespace ql::audio
