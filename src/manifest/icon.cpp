/*
 * Provides the program's window icon from six compiled-in PNG images. `load_icon` picks the image
 * nearest at or above the wanted size. `decode_png` turns it into RGBA through libpng's simplified
 * API, and `scale_rgba` resizes it to the exact square size. Any decode failure ends in an empty
 * result instead of an error.
 */
#include "manifest/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <png.h>

namespace ql::manifest {

namespace icons {
extern const std::span<const std::uint8_t> kIcon16;
extern const std::span<const std::uint8_t> kIcon24;
extern const std::span<const std::uint8_t> kIcon32;
extern const std::span<const std::uint8_t> kIcon48;
extern const std::span<const std::uint8_t> kIcon64;
extern const std::span<const std::uint8_t> kIcon256;
}  // namespace icons

// `load_icon` treats the last element as the largest, so the group must stay in ascending size
// order.
std::span<const IconGroupImage> app_icon_group() {
  static const std::array<IconGroupImage, 6> group = {{
      {16, icons::kIcon16},
      {24, icons::kIcon24},
      {32, icons::kIcon32},
      {48, icons::kIcon48},
      {64, icons::kIcon64},
      {256, icons::kIcon256},
  }};
  return group;
}

std::expected<IconImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return std::unexpected(std::string(image.message));
  }
  // The format is set after the header read, so libpng converts any colour type to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  const std::uint64_t bytes = std::uint64_t{image.width} * image.height * 4;
  // The cap is 64 MiB of RGBA. A 4096×4096 image is exactly 64 MiB and passes, while a 4097-pixel
  // edge is refused. The product is computed in 64 bits, so it cannot wrap before the test.
  if (image.width == 0 || image.height == 0 || bytes > (64u << 20)) {
    png_image_free(&image);
    return std::unexpected("unsupported image size");
  }
  IconImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(bytes);
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

// Each output pixel averages the source rectangle it covers, weighted by how much of each source
// pixel falls inside. Scaling 48 to 32 gives sx = 1.5, so output column 0 takes source column 0 at
// weight 1 and column 1 at weight 0.5.
IconImage scale_rgba(const IconImage& src, std::uint32_t width, std::uint32_t height) {
  if (src.width == width && src.height == height) return src;
  IconImage out;
  out.width = width;
  out.height = height;
  out.rgba.assign(std::size_t{width} * height * 4, 0);
  const double sx = static_cast<double>(src.width) / width;
  const double sy = static_cast<double>(src.height) / height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double acc[4] = {0, 0, 0, 0};
      double area = 0;
      for (auto yy = static_cast<std::uint32_t>(y0);
           yy < std::min<double>(std::ceil(y1), src.height); ++yy) {
        const double wy = std::min<double>(yy + 1, y1) - std::max<double>(yy, y0);
        for (auto xx = static_cast<std::uint32_t>(x0);
             xx < std::min<double>(std::ceil(x1), src.width); ++xx) {
          const double wx = std::min<double>(xx + 1, x1) - std::max<double>(xx, x0);
          const double w = wx * wy;
          const std::uint8_t* p = &src.rgba[(std::size_t{yy} * src.width + xx) * 4];
          const double a = p[3] / 255.0;
          // Colour is premultiplied by alpha, so transparent pixels add no colour to the average.
          acc[0] += p[0] * a * w;
          acc[1] += p[1] * a * w;
          acc[2] += p[2] * a * w;
          acc[3] += p[3] * w;
          area += w;
        }
      }
      std::uint8_t* q = &out.rgba[(std::size_t{y} * width + x) * 4];
      const double alpha = area > 0 ? acc[3] / area : 0;
      for (int c = 0; c < 3; ++c) {
        // Dividing by the average alpha undoes the premultiplication. A fully transparent result
        // gets black colour.
        const double v = alpha > 0 ? acc[c] / area / (alpha / 255.0) : 0;
        q[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
      q[3] = static_cast<std::uint8_t>(std::clamp(std::lround(alpha), 0L, 255L));
    }
  }
  return out;
}

std::optional<IconImage> load_icon(std::span<const IconGroupImage> group, int large_icon_size) {
  if (group.empty()) return std::nullopt;
  // With 40 the pick is 48. With 300 no image is large enough, so 256 is decoded and scaled up.
  // With 0 or below the size becomes 32, which matches an image exactly and is returned unscaled.
  const auto size = static_cast<std::uint32_t>(large_icon_size > 0 ? large_icon_size : 32);
  const IconGroupImage* pick = &group.back();
  for (const IconGroupImage& image : group) {
    if (image.size >= size && image.size < pick->size) pick = &image;
  }
  auto decoded = decode_png(pick->png);
  if (!decoded) return std::nullopt;
  return scale_rgba(*decoded, size, size);
}

std::optional<IconImage> load_default_window_icon(int large_icon_size) {
  return load_icon(app_icon_group(), large_icon_size);
}

}  // namespace ql::manifest
