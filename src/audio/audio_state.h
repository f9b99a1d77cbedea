// The process-wide sound-capture state and the three slot operations behind the audio commands.
//
// Lifetime: one `AudioState`, made at start-up and shared by pointer with every command job; it
// lives until the process ends. Each start of a slot runs one detached "ql-audio" thread
// (audio_capture_thread.h) that shares the session's `stop` flag and `AudioBuffer`.
//
// Threads: `start_audio_slot` and `read_audio_slot` run on blocking-pool workers (several at
// once); `stop_audio_slot` and `take_audio_samples` run on the main thread and never wait. Locks:
// each slot's `lock` and each buffer's `lock`, never nested; a slot lock is held only for short,
// non-blocking work.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_buffer.h"
#include "common/ended.h"
#include "platform/loopback/loopback.h"

namespace ql::audio {

// A started slot's shared parts.
struct AudioSession {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<AudioBuffer> buffer;
};

struct AudioSlot {
  std::mutex lock;                      // Taken alone.
  std::optional<AudioSession> session;  // Guarded by lock.
  // Changed by every stop and start of this slot, so a start that waited for its thread can tell
  // whether anything happened to the slot meanwhile. Guarded by lock.
  std::uint64_t generation = 0;
};

// Starts `body` on a new thread and detaches it. Returns 0, or the error number when the thread
// cannot be created (`body` is then dropped without running).
using ThreadSpawner = std::function<int(std::function<void()> body)>;

// What the audio state needs of the rest of the program.
struct AudioEnvironment {
  // The loopback layer every capture thread activates through.
  std::shared_ptr<platform::Loopback> loopback;
  // The process id that owns a window of the desktop layer, 0 when there is no such window.
  // Called on blocking-pool workers.
  std::function<std::uint32_t(std::uint64_t window)> window_pid;
  // This program's own process id.
  std::uint32_t own_pid = 0;
  // Starts the "ql-audio" threads; empty = a named, detached thread of the default stack size.
  ThreadSpawner spawn_thread;
};

class AudioState {
 public:
  explicit AudioState(AudioEnvironment environment);
  AudioState(const AudioState&) = delete;
  AudioState& operator=(const AudioState&) = delete;

  const AudioEnvironment& environment() const { return environment_; }

  std::array<AudioSlot, 2> slots;

 private:
  AudioEnvironment environment_;
};

// The slot that the commands' optional argument "slot" names: 1 is the second, anything else
// (absent, 0, 2..255) the first.
AudioSlot& select_audio_slot(AudioState& state, std::optional<std::uint8_t> slot);

// Stops the selected slot, then starts a capture of `target` in it: "system" (everything but this
// program's process tree), "app:N" or "w:N" (the process tree of the program that owns window
// N). Blocks until the audio thread reports, at most about 5 s. Errors are the texts the page
// sees. The caller may retry.
std::expected<void, std::string> start_audio_slot(AudioState& state,
                                                  std::optional<std::uint8_t> slot,
                                                  std::string_view target);

// Takes every queued sample of the selected slot, waiting once for at most 100 ms when none is
// queued. Ended when the slot holds no session, or its capture finished and nothing is left.
std::expected<std::vector<float>, common::Ended> read_audio_slot(AudioState& state,
                                                                 std::optional<std::uint8_t> slot);

// `read_audio_slot` without the wait: nothing when no sample is queued yet and the capture goes
// on.
std::expected<std::optional<std::vector<float>>, common::Ended> take_audio_samples(
    AudioState& state, std::optional<std::uint8_t> slot);

// Empties `slot` and tells its audio thread to end. Never fails, never waits for the thread.
void stop_audio_slot(AudioSlot& slot);

}  // namespace ql::audio
