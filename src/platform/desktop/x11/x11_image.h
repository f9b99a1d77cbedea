// Reading pixels from the X server: MIT-SHM images where the server offers them, plain
// GetImage otherwise. Used on one thread at a time, with that thread's connection.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/x11/x11_connection.h"

namespace ql::platform::x11 {

// An image of a fixed size that can be refilled from any drawable of the same depth.
class ImageBuffer {
 public:
  // Shared memory when available, else nothing to allocate up front.
  ImageBuffer(Connection& connection, std::uint32_t width, std::uint32_t height, int depth,
              Visual* visual);
  ~ImageBuffer();
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  // Fills the image from `drawable` at (`x`, `y`). On failure the error text.
  std::expected<XImage*, std::string> read(Drawable drawable, int x, int y);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  int depth() const { return depth_; }

 private:
  void release_shm();

  Connection& connection_;
  std::uint32_t width_;
  std::uint32_t height_;
  int depth_;
  Visual* visual_;
  XImage* shm_image_ = nullptr;
  void* shm_info_ = nullptr;  // XShmSegmentInfo, kept opaque here
  XImage* plain_image_ = nullptr;
};

// Whether `image` holds 32-bit pixels laid out in memory as blue, green, red, X.
bool is_bgrx(const XImage* image);

// Reads the pixels of any TrueColor layout (the colour masks of the image's visual, 8 to 32
// bits per pixel, either byte order) as 32-bit blue, green, red, 0xFF, each channel scaled to
// 8 bits with rounding: a 16-bit screen's 5-bit red 31 becomes 255, a 30-bit screen's 10-bit
// 512 becomes 128.
class PixelConverter {
 public:
  // The converter for `image`'s layout, or why there is none.
  static std::expected<PixelConverter, std::string> for_image(const XImage* image);
  // Whether `image` has the layout this converter was made for.
  bool fits(const XImage* image) const;
  // Writes the image's `width` x `height` pixels to `out`, rows `out_pitch` bytes apart.
  void convert(const XImage* image, std::uint8_t* out, std::size_t out_pitch) const;

 private:
  struct Channel {
    unsigned long mask = 0;
    int shift = 0;
    std::vector<std::uint8_t> levels;  // 8-bit value of each stored value
  };
  int bits_per_pixel_ = 0;
  int byte_order_ = LSBFirst;
  Channel red_, green_, blue_;
  std::vector<std::uint32_t> whole_;  // 16 bits per pixel and less: every pixel at once
};

// Whether `visual`'s pixels can be read as colours at all (TrueColor), or why not.
std::expected<void, std::string> check_visual(const Visual* visual, int depth);

// A packed copy of `image` with the fourth byte set to 0xFF, or nothing for layouts that
// cannot be read.
std::optional<Picture> to_picture(const XImage* image);

}  // namespace ql::platform::x11
