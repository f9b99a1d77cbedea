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
#include "platform/desktop/x11/connection_x11.h"

namespace ql::platform::x11 {

// Reads pictures from drawables. With MIT-SHM the server writes them into one shared-memory
// segment, kept from read to read and made larger only when a larger picture needs it, so a
// read allocates nothing; without it, through plain GetImage.
class ImageBuffer {
 public:
  explicit ImageBuffer(Connection& connection) : connection_(connection) {}
  ~ImageBuffer();
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

  // Fills a `width` x `height` image of `depth` and `visual` from `drawable` at (`x`, `y`). The
  // image is valid until the next read. On failure the error text.
  std::expected<XImage*, std::string> read(Drawable drawable, int x, int y, std::uint32_t width,
                                           std::uint32_t height, int depth, Visual* visual);

 private:
  // An image over the segment for these sizes, making the segment larger if needed; null
  // without shared memory.
  XImage* shm_image_for(std::uint32_t width, std::uint32_t height, int depth, Visual* visual);
  void release_shm_image();
  void release_segment();

  Connection& connection_;
  bool shm_refused_ = false;  // the server would not attach a segment: plain reads only
  void* shm_info_ = nullptr;  // XShmSegmentInfo of the attached segment, kept opaque here
  std::size_t shm_capacity_ = 0;
  XImage* shm_image_ = nullptr;  // over the segment, for the sizes of the last read
  int shm_depth_ = 0;
  Visual* shm_visual_ = nullptr;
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
