// Fixtures of the sound-server suites (PulseAudio, PipeWire): the desktop layer for window
// numbers, a virtual sink as default, tones and reading helpers over the audio slots.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "audio/audio_state.h"
#include "loopback/pulse_test_support.h"
#include "platform/desktop/x11/desktop_x11.h"
#include "platform/loopback/pulse/loopback_pulse.h"

namespace ql::testing {

using namespace std::chrono_literals;

// The process of a window, as the program finds it: through the desktop layer.
class DesktopWindowPid {
 public:
  std::uint32_t operator()(std::uint64_t window) const {
    return desktop_->window_facts(window).pid.value_or(0);
  }
  platform::Desktop& desktop() const { return *desktop_; }

 private:
  std::shared_ptr<platform::Desktop> desktop_ = platform::x11::make_x11_desktop();
};

// A virtual sink in front of the null sink, made the default, as equalisers and effect chains do.
class DefaultRemapSink {
 public:
  DefaultRemapSink() {
    module_ = ql::testing::command_output(
                  "pactl load-module module-remap-sink sink_name=ql_remap master=ql_null")
                  .value_or("");
    while (!module_.empty() && module_.back() == '\n') module_.pop_back();
    ok_ = !module_.empty() && ql::testing::command_output("pactl set-default-sink ql_remap");
  }
  ~DefaultRemapSink() {
    ql::testing::command_output("pactl set-default-sink ql_null");
    if (!module_.empty()) ql::testing::command_output("pactl unload-module " + module_);
  }
  bool ok() const { return ok_; }

 private:
  std::string module_;
  bool ok_ = false;
};

// The audio slots over the real sound-server backend, with tones of 440, 660 and 880 Hz.
class SoundServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(write_tone(dir_->path() / "440.wav", 440, 60));
    ASSERT_TRUE(write_tone(dir_->path() / "660.wav", 660, 60));
    ASSERT_TRUE(write_tone(dir_->path() / "880.wav", 880, 60));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string tone(int hz) {
    return (dir_->path() / (std::to_string(hz) + ".wav")).string();
  }

  static std::unique_ptr<audio::AudioState> make_audio_state(
      std::function<std::uint32_t(std::uint64_t)> window_pid,
      platform::pulse::PulseLoopbackOptions options = {}) {
    return std::make_unique<audio::AudioState>(
        audio::AudioEnvironment{platform::pulse::make_pulse_loopback(std::move(options)),
                                std::move(window_pid),
                                static_cast<std::uint32_t>(getpid()),
                                {}});
  }

  // Reads the slot for `duration` (or until it ends); everything read, and whether it ended.
  struct Capture {
    std::vector<float> samples;
    bool ended = false;
  };
  static Capture read_for(audio::AudioState& state, std::optional<std::uint8_t> slot,
                          std::chrono::milliseconds duration) {
    Capture capture;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = audio::read_audio_slot(state, slot);
      if (!read) {
        EXPECT_EQ(read.error().text(), "ended");
        capture.ended = true;
        break;
      }
      capture.samples.insert(capture.samples.end(), read->begin(), read->end());
    }
    return capture;
  }

  // Reads until the tone `hz` shows in the newest half second, at most `timeout`.
  static std::vector<float> read_until_tone(audio::AudioState& state,
                                            std::optional<std::uint8_t> slot, int hz,
                                            std::chrono::seconds timeout = 15s) {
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

  // Half a second of sound once the tone `hz` plays, for level checks: ten 50 ms pieces without
  // a dropout of the sound server (has_dropout), one after another; a busy machine's dropouts
  // are the players' and the server's, not the capture's. Fewer pieces when the server drops
  // out all the time for 10 s.
  static std::vector<float> steady_sound(audio::AudioState& state, std::optional<std::uint8_t> slot,
                                         int hz) {
    read_until_tone(state, slot, hz);
    std::vector<float> whole, pending;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (whole.size() < 10 * kPieceSamples && std::chrono::steady_clock::now() < deadline) {
      auto chunk = read_for(state, slot, 100ms);
      pending.insert(pending.end(), chunk.samples.begin(), chunk.samples.end());
      std::size_t at = 0;
      for (; at + kPieceSamples <= pending.size() && whole.size() < 10 * kPieceSamples;
           at += kPieceSamples) {
        const auto piece = std::span<const float>(pending).subspan(at, kPieceSamples);
        if (!has_dropout(piece)) whole.insert(whole.end(), piece.begin(), piece.end());
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
      if (chunk.ended) break;
    }
    return whole;
  }

  static inline TempDir* dir_ = nullptr;
};

}  // namespace ql::testing
