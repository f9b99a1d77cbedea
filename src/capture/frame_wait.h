// Waiting for the newest frame of the current session (the frame command's blocking job).
//
// Runs on blocking-pool workers, several at once. Takes `CaptureState::frame_slot_lock` only to
// clone the slot, then the slot's `lock` alone around each 50 ms wait and `frame_lock` alone to
// take the frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "capture/capture_state.h"
#include "common/ended.h"

namespace ql::capture {

struct PublishedFrame {
  std::uint64_t seq = 0;
  JpegBytes jpeg;
};

inline constexpr auto kFrameWaitDeadline = std::chrono::milliseconds(600);
inline constexpr auto kFrameWaitStep = std::chrono::milliseconds(50);

// A frame newer than `after`; once 600 ms have passed and some frame exists, the newest one
// even if not newer. While no frame exists there is no deadline. No session, or a finished one,
// ends it.
std::expected<PublishedFrame, common::Ended> wait_frame(CaptureState& state, std::uint64_t after);

// `wait_frame` without the wait: a frame newer than `after` when one is there, else nothing.
// Never blocks; any thread.
std::expected<std::optional<PublishedFrame>, common::Ended> frame_past(CaptureState& state,
                                                                       std::uint64_t after);

// What precedes a frame's JPEG bytes in the frame command's raw reply: `seq` as 8
// little-endian bytes.
std::vector<std::uint8_t> frame_reply_prefix(std::uint64_t seq);

}  // namespace ql::capture
