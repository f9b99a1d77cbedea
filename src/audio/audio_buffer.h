// The queue of captured samples that one audio thread fills and the readers of one slot drain.
//
// Lifetime: shared (`std::shared_ptr`) by the slot's session, the audio thread and each reader
// while it reads; freed with its last holder. Ordering: the audio thread appends whole frames
// and, as its last act, sets `finished`; readers take everything queued. `cv` is notified (all
// waiters) after the audio thread appended samples, when `finished` is set and when the session
// is stopped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "common/tracked_mutex.h"

namespace ql::audio {

// At most this many samples (24,000 stereo frames, half a second) stay queued: the newest.
inline constexpr std::size_t kMaxBufferedSamples = 48000;
inline constexpr std::uint32_t kChannels = 2;
inline constexpr std::uint32_t kSampleRate = 48000;

struct AudioBuffer {
  common::TrackedMutex lock;  // Taken alone; never held while waiting for sound.
  std::condition_variable_any cv;
  std::deque<float> samples;  // Interleaved left/right, oldest first. Guarded by lock.
  bool finished = false;      // Set once by the audio thread as its last act. Guarded by lock.
};

// Appends `frames` stereo frames from `data` (zeros when `data` is null) and keeps only the
// newest `kMaxBufferedSamples`; never materialises more than that many new samples.
// Requires `buffer.lock` held.
void append_frames(AudioBuffer& buffer, const float* data, std::uint64_t frames);

}  // namespace ql::audio
