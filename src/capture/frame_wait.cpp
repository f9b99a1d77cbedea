/*
 * Reads frames from the current session's slot for the frame command. `wait_frame` checks the
 * slot's sequence number and waits on its condition variable in 50 ms steps until a newer frame
 * appears, the deadline passes with some frame present, or the session ends. `frame_past` makes
 * the same check once, without waiting.
 */
#include "capture/frame_wait.h"

#include "capture/session.h"
#include "common/ended.h"

namespace ql::capture {

std::expected<PublishedFrame, common::Ended> wait_frame(CaptureState& state, std::uint64_t after) {
  std::shared_ptr<FrameSlot> slot;
  {
    auto guard = state.frame_slot_lock.lock();
    // Cloned under the lock, so the slot outlives a stop that clears the state's pointer during
    // the wait.
    slot = state.frame_slot;
  }
  if (!slot) return std::unexpected(common::Ended{});

  const auto deadline = std::chrono::steady_clock::now() + kFrameWaitDeadline;
  for (;;) {
    if (slot->finished.load()) return std::unexpected(common::Ended{});
    const std::uint64_t seq = slot->seq.load();
    // Example: with `after` 5 and `seq` staying 5, frame 5 comes back again after 600 ms. With
    // `seq` 0 the deadline never applies.
    if (seq > after || (seq != 0 && std::chrono::steady_clock::now() >= deadline)) {
      auto guard = slot->frame_lock.lock();
      return PublishedFrame{seq, slot->frame};
    }
    auto guard = slot->lock.lock();
    // The step is bounded, so a publish that lands between the check above and taking `lock` is
    // still seen within 50 ms.
    slot->cv.wait_for(guard.native(), kFrameWaitStep);
  }
}

std::expected<std::optional<PublishedFrame>, common::Ended> frame_past(CaptureState& state,
                                                                       std::uint64_t after) {
  std::shared_ptr<FrameSlot> slot;
  {
    auto guard = state.frame_slot_lock.lock();
    slot = state.frame_slot;
  }
  if (!slot || slot->finished.load()) return std::unexpected(common::Ended{});
  const std::uint64_t seq = slot->seq.load();
  if (seq <= after) return std::nullopt;
  auto guard = slot->frame_lock.lock();
  return PublishedFrame{seq, slot->frame};
}

std::vector<std::uint8_t> frame_reply_prefix(std::uint64_t seq) {
  std::vector<std::uint8_t> out(8);
  // Little-endian: `seq` 0x0102 gives the bytes 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seq >> (8 * i));
  return out;
}

}  // namespace ql::capture
