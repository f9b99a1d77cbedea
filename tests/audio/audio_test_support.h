// Shared helpers of the audio tests: an audio state over the fake loopback layer and polling.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "audio/audio_state.h"
#include "platform/loopback/fake/fake_loopback.h"

namespace ql::audio::testing {

inline constexpr std::uint32_t kOwnPid = 1000;
inline constexpr std::uint64_t kOwnWindow = 7;
inline constexpr std::uint32_t kPlayerPid = 4242;

// Windows 7 (ours) and 42 and 2^64-1 (the player) exist; window 43 belongs to pid 4343.
inline std::uint32_t fake_window_pid(std::uint64_t window) {
  if (window == kOwnWindow) return kOwnPid;
  if (window == 42 || window == UINT64_MAX) return kPlayerPid;
  if (window == 43) return 4343;
  return 0;
}

inline std::unique_ptr<AudioState> make_state(
    std::shared_ptr<platform::fake::FakeLoopback> loopback, ThreadSpawner spawner = {}) {
  return std::make_unique<AudioState>(
      AudioEnvironment{std::move(loopback), &fake_window_pid, kOwnPid, std::move(spawner)});
}

// Polls `done` until it holds or `timeout` passes; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline std::shared_ptr<AudioBuffer> slot_buffer(AudioSlot& slot) {
  std::lock_guard g(slot.lock);
  return slot.session ? slot.session->buffer : nullptr;
}

}  // namespace ql::audio::testing
