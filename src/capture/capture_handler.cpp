#include "capture/capture_handler.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ql::capture {

std::unique_ptr<CaptureHandler> CaptureHandler::create(CaptureFlags flags, Clock clock) {
  return std::unique_ptr<CaptureHandler>(new CaptureHandler(std::move(flags), std::move(clock)));
}

CaptureHandler::CaptureHandler(CaptureFlags flags, Clock clock)
    : clock_(std::move(clock)),
      // One second back, so the first frame always passes the rate gate.
      last_(clock_() - std::chrono::seconds(1)),
      frame_slot_(std::move(flags.frame_slot)),
      fps_(flags.fps),
      max_w_(flags.max_w),
      max_h_(flags.max_h),
      quality_(flags.quality) {}

std::expected<void, std::string> CaptureHandler::handle_frame(platform::FrameSource& frame) {
  const auto interval =
      std::chrono::nanoseconds(std::chrono::seconds(1)) / std::max<std::uint32_t>(fps_, 1);
  const auto now = clock_();
  if (now - last_ < interval) return {};
  // The next frame is due one interval after this one was due, not after it came: frames that
  // come a little late (changes are offered every few milliseconds) do not push every later
  // frame back, so the rate asked is the rate kept. One that comes later than that (nothing
  // changed meanwhile) starts the count afresh, so no burst follows a pause. Counts against the
  // rate even if the frame is dropped below.
  last_ = now - last_ < interval + interval / 4 ? last_ + interval : now;

  auto mapped = frame.map();
  if (!mapped) return std::unexpected(mapped.error());
  const platform::FramePixels& px = *mapped;
  if (px.width < 2 || px.height < 2 || px.width > kMaxFrameSide || px.height > kMaxFrameSide) {
    return {};
  }
  // Sides are at most 16384, so these products fit easily in 64 bits.
  const std::uint64_t row_size = std::uint64_t{px.width} * 4;
  const std::uint64_t total = row_size * px.height;
  if (px.row_pitch < row_size) return std::unexpected(std::string("row pitch shorter than a row"));

  std::span<const std::uint8_t> pixels;
  if (px.row_pitch == row_size) {
    pixels = {px.data, static_cast<std::size_t>(total)};
  } else {
    if (scratch_.size() < total) scratch_.resize(total);
    for (std::uint32_t y = 0; y < px.height; ++y) {
      std::memcpy(scratch_.data() + y * row_size, px.data + std::uint64_t{y} * px.row_pitch,
                  row_size);
    }
    pixels = {scratch_.data(), static_cast<std::size_t>(total)};
  }

  auto jpeg = encode_jpeg(resizer_, pixels, px.width, px.height, max_w_, max_h_, quality_, px.order,
                          px.fourth_byte);
  if (!jpeg) return std::unexpected(jpeg.error().text());
  frame_slot_->publish(std::make_shared<const std::vector<std::uint8_t>>(std::move(*jpeg)));
  return {};
}

void CaptureHandler::handle_closed() { frame_slot_->finish(); }

}  // namespace ql::capture
