// Reading pixels from the X server: MIT-SHM images where the server offers them, plain
// GetImage otherwise. Used on one thread at a time, with that thread's connection.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

// A packed copy of `image` with the fourth byte set to 0xFF, or nothing for other layouts.
std::optional<Picture> to_picture(const XImage* image);

}  // namespace ql::platform::x11
