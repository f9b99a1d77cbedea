// The audio slots over the real sound-server backend: a private PulseAudio with a null sink (and
// a private X server for window numbers), tones played by real players.
#include <gtest/gtest.h>

#include <mutex>

#include "audio/audio_state.h"
#include "loopback/pulse_test_support.h"
#include "loopback/x11_window_pid.h"
#include "platform/loopback/pulse/loopback_pulse.h"

namespace ql::audio {
namespace {

using namespace std::chrono_literals;
using ql::testing::ChildProcess;
using ql::testing::DetachedProcess;
using ql::testing::has_tone;
using ql::testing::TempDir;
using ql::testing::write_tone;
using ql::testing::X11WindowPid;

class PulseAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(write_tone(dir_->path() / "440.wav", 440, 60));
    ASSERT_TRUE(write_tone(dir_->path() / "660.wav", 660, 60));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string tone(int hz) { return (dir_->path() / (std::to_string(hz) + ".wav")).string(); }

  std::unique_ptr<AudioState> make_audio_state(
      std::function<std::uint32_t(std::uint64_t)> window_pid,
      platform::PulseLoopbackOptions options = {}) {
    return std::make_unique<AudioState>(
        AudioEnvironment{platform::make_pulse_loopback(std::move(options)), std::move(window_pid),
                         static_cast<std::uint32_t>(getpid()), {}});
  }

  // Reads the slot for `duration` (or until it ends); everything read, and whether it ended.
  struct Capture {
    std::vector<float> samples;
    bool ended = false;
  };
  static Capture read_for(AudioState& state, std::optional<std::uint8_t> slot,
                          std::chrono::milliseconds duration) {
    Capture capture;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = read_audio_slot(state, slot);
      if (!read) {
        EXPECT_EQ(read.error(), "ended");
        capture.ended = true;
        break;
      }
      capture.samples.insert(capture.samples.end(), read->begin(), read->end());
    }
    return capture;
  }

  // Reads until the tone `hz` shows in the newest half second, at most `timeout`.
  static std::vector<float> read_until_tone(AudioState& state, std::optional<std::uint8_t> slot,
                                            int hz, std::chrono::seconds timeout = 15s) {
    std::vector<float> recent;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto chunk = read_for(state, slot, 500ms);
      recent = std::move(chunk.samples);
      if (recent.size() > 48000) recent.erase(recent.begin(), recent.end() - 48000);
      if (chunk.ended || has_tone(recent, hz)) break;
    }
    return recent;
  }

  static TempDir* dir_;
};

TempDir* PulseAudioTest::dir_ = nullptr;

TEST_F(PulseAudioTest, WindowTargetCapturesOnlyThatProgram) {
  // The window belongs to a terminal whose child plays 440 Hz; another program plays 660 Hz.
  X11WindowPid window_pid;
  ChildProcess terminal({"xterm", "-e", "paplay", tone(440)});
  ASSERT_GT(terminal.pid(), 0);
  TempDir scratch;
  DetachedProcess other("paplay " + tone(660), (scratch.path() / "pid").string());
  ASSERT_GT(other.pid(), 0);

  std::uint64_t window = 0;
  for (int i = 0; i < 200 && window == 0; ++i) {
    ChildProcess search({"sh", "-c",
                         "xdotool search --pid " + std::to_string(terminal.pid()) + " > " +
                             (scratch.path() / "window").string()});
    search.wait_exit(10s);
    if (FILE* f = std::fopen((scratch.path() / "window").c_str(), "r")) {
      unsigned long long id = 0;
      if (std::fscanf(f, "%llu", &id) == 1) window = id;
      std::fclose(f);
    }
    if (window == 0) std::this_thread::sleep_for(50ms);
  }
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
  EXPECT_EQ(after.error(), "ended");

  // Our own window is refused; a window that is gone names no process.
  const auto own = make_audio_state([](std::uint64_t) { return static_cast<std::uint32_t>(getpid()); });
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
  auto by_pid = make_audio_state([&](std::uint64_t w) {
    return w == 42 ? static_cast<std::uint32_t>(own_child.pid()) : 0u;
  });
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
       "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime.path() / "no-bus").string(),
       "DISPLAY="});
  ASSERT_TRUE(ql::testing::eventually([&] { return std::filesystem::exists(socket); }));
  ASSERT_TRUE(ql::testing::eventually([&] {
    ChildProcess info({"pactl", "list", "short", "sinks"}, {"PULSE_SERVER=unix:" + socket});
    return info.wait_exit(10s) == 0;
  }));
  ChildProcess player({"paplay", tone(440)}, {"PULSE_SERVER=unix:" + socket});
  auto state = make_audio_state(
      [&](std::uint64_t) { return static_cast<std::uint32_t>(player.pid()); },
      {"unix:" + socket});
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
  EXPECT_EQ(again.error(), "ended");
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
  EXPECT_EQ(read.error(), "ended");
}

}  // namespace
}  // namespace ql::audio
