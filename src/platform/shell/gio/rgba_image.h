// A small picture as the desktop services hand it to the bus (tray icon, notification image).
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace ql::platform::gio {

// RGBA, four bytes per pixel (red, green, blue, alpha), rows from top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// True when `image` is not empty, its sides fit the bus's 32-bit signed sizes and its byte
// count matches them.
inline bool rgba_image_fits(const RgbaImage& image) {
  constexpr auto kMaxSide = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    return false;
  }
  const auto pixels = static_cast<std::uint64_t>(image.width) * image.height;
  return pixels <= image.rgba.size() / 4 && pixels * 4 == image.rgba.size();
}

}  // namespace ql::platform::gio
