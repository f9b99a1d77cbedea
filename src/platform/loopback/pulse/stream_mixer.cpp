/*
 * Adds the inputs' interleaved stereo frames into one shared buffer, each input at its own frame
 * position; push advances that position and pads the buffer with zeros, and pull cuts off the
 * frames that are ready and shifts every position back by that many.
 */
#include "platform/loopback/pulse/stream_mixer.h"

#include <algorithm>

namespace ql::platform {

int StreamMixer::add_input() {
  const int id = next_id_++;
  positions_[id] = 0;
  return id;
}

void StreamMixer::remove_input(int id) { positions_.erase(id); }

void StreamMixer::push(int id, const float* data, std::size_t frames) {
  auto it = positions_.find(id);
  if (it == positions_.end()) return;
  std::size_t& position = it->second;
  const std::size_t end = (position + frames) * 2;
  if (mix_.size() < end) mix_.resize(end, 0.0f);
  if (data != nullptr) {
    auto out = mix_.begin() + static_cast<std::ptrdiff_t>(position * 2);
    for (std::size_t i = 0; i < frames * 2; ++i, ++out) *out += data[i];
  }
  position += frames;
}

std::vector<float> StreamMixer::pull() {
  std::size_t ready = mix_.size() / 2;
  if (!positions_.empty()) {
    std::size_t lowest = SIZE_MAX;
    std::size_t highest = 0;
    for (const auto& [id, position] : positions_) {
      lowest = std::min(lowest, position);
      highest = std::max(highest, position);
    }
    // With positions 50 and 300 and an allowance of 100, 300 exceeds 150, so 200 frames go out;
    // the lagging input restarts at 0 and the other at 100.
    ready = highest > lowest + max_lag_frames_ ? highest - max_lag_frames_ : lowest;
  }
  if (ready == 0) return {};
  const auto count = static_cast<std::ptrdiff_t>(ready * 2);
  std::vector<float> out(mix_.begin(), mix_.begin() + count);
  mix_.erase(mix_.begin(), mix_.begin() + count);
  for (auto& [id, position] : positions_) position = position > ready ? position - ready : 0;
  return out;
}

}  // namespace ql::platform
