/*
 * Keeps a timeline counted in frames from the capture's start: head_ is the first frame not yet
 * pulled, and mix_ holds the frames from there on. push places each input's frames at that input's
 * own position. pull hands out frames up to the slowest live input, or up to the clock when no
 * input is live.
 */
#include "platform/loopback/pulse/stream_mixer_pulse.h"

#include <algorithm>

namespace ql::platform::pulse {

StreamMixer::StreamMixer(Clock::time_point start, Clock::duration stall_after)
    : start_(start), stall_after_(stall_after) {}

int StreamMixer::add_input() {
  const int id = next_id_++;
  inputs_[id] = Input{};
  return id;
}

void StreamMixer::remove_input(int id) { inputs_.erase(id); }

bool StreamMixer::any_live() const {
  return std::any_of(inputs_.begin(), inputs_.end(), [](const auto& i) { return i.second.live; });
}

std::uint64_t StreamMixer::clock_frames(Clock::time_point now) const {
  if (now <= start_) return 0;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - start_).count();
  // At 48 kHz, 1.5 s after the start gives 1,500,000 × 48000 / 1,000,000 = 72000 frames.
  return static_cast<std::uint64_t>(micros) * kRate / 1'000'000;
}

void StreamMixer::push(int id, const float* data, std::size_t frames, Clock::time_point now) {
  auto it = inputs_.find(id);
  if (it == inputs_.end() || frames == 0) return;
  Input& input = it->second;
  if (!input.live) {
    // First sound, or sound after a stall: it starts now, at the head.
    input.position = std::max(input.position, head_);
    input.live = true;
  }
  input.last_sent = now;
  // Frames for time already handed out are dropped.
  const std::uint64_t skip =
      input.position < head_ ? std::min<std::uint64_t>(head_ - input.position, frames) : 0;
  const std::uint64_t begin = input.position + skip - head_;
  const std::uint64_t end = input.position + frames - head_;
  input.position += frames;
  if (skip == frames) return;
  // Padding also happens for null data, so the buffer always reaches the input's position.
  if (mix_.size() < end * 2) mix_.resize(end * 2, 0.0f);
  if (data == nullptr) return;
  auto out = mix_.begin() + static_cast<std::ptrdiff_t>(begin * 2);
  for (std::size_t i = skip * 2; i < frames * 2; ++i, ++out) *out += data[i];
}

std::vector<float> StreamMixer::pull(Clock::time_point now, bool judge_stalls) {
  std::uint64_t ready = UINT64_MAX;
  for (auto& [id, input] : inputs_) {
    if (input.live && judge_stalls && now - input.last_sent >= stall_after_) input.live = false;
    if (input.live) ready = std::min(ready, input.position);
  }
  // Nobody is playing: the timeline follows the clock.
  if (ready == UINT64_MAX) ready = clock_frames(now);
  if (ready <= head_) return {};
  if (ready - head_ > kMaxPullFrames) {
    // With head_ 0 and ready at 200000, the oldest 104000 frames are dropped and the newest 96000
    // go out.
    const std::uint64_t skipped = ready - kMaxPullFrames - head_;
    mix_.erase(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(
                                                std::min<std::uint64_t>(skipped * 2, mix_.size())));
    head_ += skipped;
  }
  const std::uint64_t frames = ready - head_;
  std::vector<float> out(frames * 2, 0.0f);
  // mix_ may hold fewer frames than the timeline advanced, for instance when it follows the clock;
  // the rest of out stays zero, which is silence.
  const auto available = std::min<std::uint64_t>(frames * 2, mix_.size());
  std::copy(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(available), out.begin());
  mix_.erase(mix_.begin(), mix_.begin() + static_cast<std::ptrdiff_t>(available));
  head_ = ready;
  return out;
}

}  // namespace ql::platform::pulse
