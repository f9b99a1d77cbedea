#include "audio/audio_buffer.h"

#include <algorithm>

namespace ql::audio {

void append_frames(AudioBuffer& buffer, const float* data, std::uint64_t frames) {
  buffer.lock.assert_held();
  const std::uint64_t total = frames * kChannels;
  // Only the newest kMaxBufferedSamples of what arrives can survive the trim.
  const std::uint64_t kept = std::min<std::uint64_t>(total, kMaxBufferedSamples);
  const std::uint64_t skipped = total - kept;
  if (data == nullptr) {
    buffer.samples.insert(buffer.samples.end(), kept, 0.0f);
  } else {
    buffer.samples.insert(buffer.samples.end(), data + skipped, data + total);
  }
  while (buffer.samples.size() > kMaxBufferedSamples) buffer.samples.pop_front();
}

}  // namespace ql::audio
