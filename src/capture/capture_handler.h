// The frame handler of one capture session.
//
// Made on the session's capture thread by the capture layer (through `start_capture`'s
// factory) and owned by the layer behind its handler lock; every call below runs under that
// lock, so calls never overlap. Frames are rate-limited, freed of row padding, fitted and
// encoded, then published in the session's `FrameSlot`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture/capture_state.h"
#include "capture/jpeg_encoder.h"
#include "platform/desktop/desktop.h"

namespace ql::capture {

// Frames wider or taller than this are skipped like frames under 2 pixels.
inline constexpr std::uint32_t kMaxFrameSide = platform::kMaxPictureSide;

class CaptureHandler final : public platform::FrameHandler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` is the monotonic clock of the rate gate (replaceable in tests).
  static std::unique_ptr<CaptureHandler> create(CaptureFlags flags,
                                                Clock clock = std::chrono::steady_clock::now);

  // Runs on the capture thread under the handler lock.
  std::expected<void, std::string> handle_frame(platform::FrameSource& frame) override;
  // The session ended without a stop: waits on the slot end with "ended".
  void handle_closed() override;

 private:
  CaptureHandler(CaptureFlags flags, Clock clock);

  Clock clock_;
  std::vector<std::uint8_t> scratch_;  // rows without padding; only grows
  Resizer resizer_;
  std::chrono::steady_clock::time_point last_;
  std::shared_ptr<FrameSlot> frame_slot_;
  std::uint32_t fps_;
  std::uint32_t max_w_;
  std::uint32_t max_h_;
  std::uint8_t quality_;
};

}  // namespace ql::capture
