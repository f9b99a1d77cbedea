// Fitting a 4-byte-per-pixel image into a box and encoding it as a JPEG.
//
// `Resizer` holds the reusable state of one caller (filters, work buffers, encoder
// handle). It is not thread-safe: a session's frame handler keeps one for all its frames on the
// capture thread; a thumbnail makes a fresh one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"

namespace ql::capture {

using platform::ChannelOrder;
using platform::FourthByte;

struct FitSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The output size for `width` x `height` in the box: scaled down (never up) to fit, each side
// rounded half away from zero, then sides below 3 become 2 and others lose their lowest bit.
FitSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_w,
                 std::uint32_t max_h);

struct JpegError {
  enum class Kind { kInputTooShort, kResizerFailed, kEncoderFailed };
  Kind kind;
  std::string detail;
  std::string text() const;
};

class Resizer {
 public:
  Resizer();
  ~Resizer();
  Resizer(const Resizer&) = delete;
  Resizer& operator=(const Resizer&) = delete;

 private:
  friend std::expected<std::vector<std::uint8_t>, JpegError> encode_jpeg(
      Resizer&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, std::uint32_t,
      std::uint32_t, std::uint8_t, ChannelOrder, FourthByte);
  friend std::expected<std::vector<std::uint8_t>, JpegError> resize_pixels(
      Resizer&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, FitSize, ChannelOrder,
      FourthByte);
  friend std::expected<std::vector<std::uint8_t>, JpegError> shrink_luma(
      Resizer&, std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, FitSize, ChannelOrder);
  struct State;
  std::unique_ptr<State> state_;
};

// Fits `input` (`width` x `height`, rows without padding) into `max_w` x `max_h` and encodes it
// at `quality` (4:2:0 below 90). An input that already fits with even sides goes to the encoder
// as it is. The resize is a bilinear convolution widened by the scale factor; with
// `FourthByte::kAlpha` colours are weighted by alpha while resizing, with `kUndefined` the
// fourth byte is ignored.
std::expected<std::vector<std::uint8_t>, JpegError> encode_jpeg(
    Resizer& resizer, std::span<const std::uint8_t> input, std::uint32_t width,
    std::uint32_t height, std::uint32_t max_w, std::uint32_t max_h, std::uint8_t quality,
    ChannelOrder order, FourthByte fourth_byte = FourthByte::kAlpha);

// The resize step alone: `input` scaled to `target` with the same filter, as 4-byte pixels in
// the input's channel order (the fourth byte undefined unless `fourth_byte` is kAlpha).
std::expected<std::vector<std::uint8_t>, JpegError> resize_pixels(
    Resizer& resizer, std::span<const std::uint8_t> input, std::uint32_t width,
    std::uint32_t height, FitSize target, ChannelOrder order,
    FourthByte fourth_byte = FourthByte::kAlpha);

// The luma plane (full-range Y) that the opaque shrink path hands to the encoder; `target`
// sides must be even.
std::expected<std::vector<std::uint8_t>, JpegError> shrink_luma(Resizer& resizer,
                                                                std::span<const std::uint8_t> input,
                                                                std::uint32_t width,
                                                                std::uint32_t height,
                                                                FitSize target, ChannelOrder order);

}  // namespace ql::capture
