// Mixes the monitor streams of several sink inputs into one stereo float stream.
//
// Each input writes at its own position, counted in frames from the first frame not yet mixed
// out; `pull` hands out the frames every input has reached. An input that lags more than
// `max_lag_frames` behind the furthest one (a paused or silent player delivers nothing) no longer
// holds the others back: its missing part counts as silence and it continues from the mixed-out
// point.
//
// Thread-safety: none; the owner serialises every call (the sound server's event thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace ql::platform {

class StreamMixer {
 public:
  explicit StreamMixer(std::size_t max_lag_frames) : max_lag_frames_(max_lag_frames) {}

  int add_input();
  void remove_input(int id);
  // Adds `frames` interleaved stereo frames of input `id` (silence when `data` is null).
  void push(int id, const float* data, std::size_t frames);
  // The frames ready to go out, interleaved stereo; empty when none is.
  std::vector<float> pull();

  std::size_t input_count() const { return positions_.size(); }

 private:
  std::size_t max_lag_frames_;
  int next_id_ = 0;
  std::deque<float> mix_;                      // Frames from the first one not yet pulled.
  std::map<int, std::size_t> positions_;       // Frames written by each input.
};

}  // namespace ql::platform
