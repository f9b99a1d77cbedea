// The program's default window icon: one of the six compiled-in PNG images, as RGBA pixels at
// the desktop's large-icon size. Runs on the context-creation thread; pure otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace ql::manifest {

using platform::IconImage;

// One image of an icon group: its edge in pixels and its PNG bytes.
struct IconGroupImage {
  std::uint32_t size = 0;
  std::span<const std::uint8_t> png;
};

// The compiled-in icon group, smallest image first (16, 24, 32, 48, 64, 256).
std::span<const IconGroupImage> app_icon_group();

// Loads the icon at `large_icon_size` × `large_icon_size` (a size of 0 or below counts as 32):
// picks the smallest image at least that large (else the largest), decodes it and scales it
// with an area average. Any failure gives nothing.
std::optional<IconImage> load_default_window_icon(int large_icon_size);
// The same over a given group, for tests.
std::optional<IconImage> load_icon(std::span<const IconGroupImage> group, int large_icon_size);

// Decodes a PNG into RGBA; images without alpha come out opaque.
std::expected<IconImage, std::string> decode_png(std::span<const std::uint8_t> png);
// Area-average scaling of an RGBA picture, alpha-weighted so transparent pixels add no colour.
IconImage scale_rgba(const IconImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace ql::manifest
