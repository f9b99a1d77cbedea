// Mixes the monitor streams of several sink inputs into one stereo float stream that keeps real
// time.
//
// The mix is a timeline of frames counted from the start of the capture; its head is the first
// frame not handed out yet. Each input writes its frames one after another at its own place on
// the timeline. An input is live from the moment it sends until it has sent nothing for
// `stall_after` (its player paused, stopped or was stopped by the system); frames go out once
// every live input has written them, so sound that is only late holds the mix back instead of
// being replaced by silence. While no input is live the timeline runs on in silence with the
// clock. An input that sends again after a stall starts at the head; whatever an input writes for
// time already handed out is dropped, never added a second time.
//
// Thread-safety: none; the owner serialises every call (the sound server's event thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace ql::platform::pulse {

class StreamMixer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::uint32_t kRate = 48000;
  static constexpr auto kStallAfter = std::chrono::milliseconds(250);
  // At most this many frames come out of one pull; older ones are skipped (after the process was
  // held up for long, nobody could take them in time anyway).
  static constexpr std::uint64_t kMaxPullFrames = 2 * kRate;

  // The timeline starts at `start`.
  explicit StreamMixer(Clock::time_point start, Clock::duration stall_after = kStallAfter);

  int add_input();
  void remove_input(int id);
  // `frames` interleaved stereo frames of input `id` (silence when `data` is null) that arrived at
  // `now`.
  void push(int id, const float* data, std::size_t frames, Clock::time_point now);
  // The frames ready to go out at `now`, interleaved stereo; empty when none is. With
  // `judge_stalls` false, inputs that have not sent for a while stay live (the caller itself was
  // held up, so their sound may be waiting to be read). At most `kMaxPullFrames`: the newest.
  std::vector<float> pull(Clock::time_point now, bool judge_stalls = true);

  std::size_t input_count() const { return inputs_.size(); }
  // Whether any input is live: the mix then goes out as they send, not with the clock.
  bool any_live() const;

 private:
  struct Input {
    std::uint64_t position = 0;  // timeline frame of its next frame
    bool live = false;
    Clock::time_point last_sent;
  };

  std::uint64_t clock_frames(Clock::time_point now) const;

  Clock::time_point start_;
  Clock::duration stall_after_;
  int next_id_ = 0;
  std::uint64_t head_ = 0;  // timeline frame of mix_'s first frame
  std::deque<float> mix_;   // frames from the head on, interleaved stereo
  std::map<int, Input> inputs_;
};

}  // namespace ql::platform::pulse
