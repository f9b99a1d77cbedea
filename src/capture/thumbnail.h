// Small still pictures of sources for the share picker. Runs on a blocking-pool worker; keeps
// nothing between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/json.h"
#include "platform/desktop/desktop.h"

namespace ql::capture {

inline constexpr std::uint32_t kThumbWidth = 384;
inline constexpr std::uint32_t kThumbHeight = 216;
inline constexpr std::uint8_t kThumbQuality = 70;
inline constexpr std::int64_t kMinGrabSide = 8;
inline constexpr std::int64_t kMaxGrabSide = platform::kMaxPictureSide;

// "data:image/jpeg;base64,..." of the source `id` fitted into 384 x 216, or null for any
// failure: bad id, minimised or vanished window, unknown monitor, size outside 8..16384, a
// picture whose sampled pixels are all black, an encoding error.
common::Json make_thumbnail(platform::Desktop& desktop, std::string_view id);

// True when blue, green and red are 0 in every sampled pixel (about 2,000 pixels, evenly
// spaced) or fewer than 4 bytes exist.
bool looks_all_black(std::span<const std::uint8_t> bgra);

}  // namespace ql::capture
