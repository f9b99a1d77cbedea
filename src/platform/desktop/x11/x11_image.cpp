/*
 * Reads a drawable's pixels into an XImage and copies BGRX images into packed pictures.
 * ImageBuffer tries MIT-SHM in its constructor. Any failed step unwinds through release_shm and
 * leaves shm_image_ null, so read falls back to one XGetImage per call. The XImage that read
 * returns belongs to the buffer and is valid only until the next read or the buffer's destruction.
 */
#include "platform/desktop/x11/x11_image.h"

#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

namespace ql::platform::x11 {

ImageBuffer::ImageBuffer(Connection& connection, std::uint32_t width, std::uint32_t height,
                         int depth, Visual* visual)
    : connection_(connection), width_(width), height_(height), depth_(depth), visual_(visual) {
  if (!connection_.has_shm) return;
  auto* info = new XShmSegmentInfo{};
  shm_info_ = info;
  info->shmid = -1;
  // -1 is what shmat returns on failure, so release_shm uses it to tell whether there is a mapping
  // to undo.
  info->shmaddr = reinterpret_cast<char*>(-1);
  Display* d = connection_.display();
  shm_image_ = XShmCreateImage(d, visual_, depth_, ZPixmap, nullptr, info, width_, height_);
  if (!shm_image_) { release_shm(); return; }
  // Sized from the server's row pitch, not width times 4: 1920x1080 with 7680-byte rows gives
  // 8,294,400 bytes.
  const std::size_t size = static_cast<std::size_t>(shm_image_->bytes_per_line) * height_;
  info->shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (info->shmid < 0) { release_shm(); return; }
  info->shmaddr = static_cast<char*>(shmat(info->shmid, nullptr, 0));
  // The segment goes away by itself once both sides have detached.
  shmctl(info->shmid, IPC_RMID, nullptr);
  if (info->shmaddr == reinterpret_cast<char*>(-1)) { release_shm(); return; }
  shm_image_->data = info->shmaddr;
  info->readOnly = False;
  ErrorTrap trap(d);
  // The sync makes an asynchronous attach error show up here rather than on a later request.
  if (!XShmAttach(d, info) || trap.sync() != 0) {
    info->shmid = -1;  // never attached on the server side
    release_shm();
    return;
  }
}

void ImageBuffer::release_shm() {
  auto* info = static_cast<XShmSegmentInfo*>(shm_info_);
  if (!info) return;
  if (shm_image_) {
    if (info->shmid >= 0 && info->shmaddr != reinterpret_cast<char*>(-1) && shm_image_->data) {
      ErrorTrap trap(connection_.display());
      XShmDetach(connection_.display(), info);
    }
    shm_image_->data = nullptr;  // the memory is the segment, not Xlib's to free
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
  }
  // Also runs when the server never attached, because the local mapping exists either way once
  // shmat succeeded.
  if (info->shmaddr != reinterpret_cast<char*>(-1)) shmdt(info->shmaddr);
  delete info;
  shm_info_ = nullptr;
}

ImageBuffer::~ImageBuffer() {
  release_shm();
  if (plain_image_) XDestroyImage(plain_image_);
}

std::expected<XImage*, std::string> ImageBuffer::read(Drawable drawable, int x, int y) {
  Display* d = connection_.display();
  ErrorTrap trap(d);
  if (shm_image_) {
    // The one shared image is refilled on every call, so the previous frame's pixels are
    // overwritten.
    if (XShmGetImage(d, drawable, shm_image_, x, y, AllPlanes) && trap.sync() == 0) {
      // Shared-memory images do not carry the colour masks; they are the visual's.
      shm_image_->red_mask = visual_->red_mask;
      shm_image_->green_mask = visual_->green_mask;
      shm_image_->blue_mask = visual_->blue_mask;
      return shm_image_;
    }
    if (trap.error() == 0) return std::unexpected(std::string("shared-memory read failed"));
    return std::unexpected("X error " + std::to_string(trap.error()));
  }
  if (plain_image_) {
    // Plain images are allocated per read, so the previous one is freed first.
    XDestroyImage(plain_image_);
    plain_image_ = nullptr;
  }
  plain_image_ = XGetImage(d, drawable, x, y, width_, height_, AllPlanes, ZPixmap);
  if (!plain_image_ || trap.sync() != 0) {
    return std::unexpected("X error " + std::to_string(trap.error()));
  }
  return plain_image_;
}

bool is_bgrx(const XImage* image) {
  return image && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
}

std::optional<Picture> to_picture(const XImage* image) {
  if (!is_bgrx(image) || image->width <= 0 || image->height <= 0) return std::nullopt;
  Picture p;
  p.width = static_cast<std::uint32_t>(image->width);
  p.height = static_cast<std::uint32_t>(image->height);
  // Rows are copied one at a time because source rows are bytes_per_line apart: width 3 gives
  // 12-byte rows here even if the server pads each to 16.
  const std::size_t row = std::size_t{p.width} * 4;
  p.bytes.resize(row * p.height);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* dst = p.bytes.data() + y * row;
    std::memcpy(dst, image->data + std::size_t{y} * image->bytes_per_line, row);
    // The server leaves the fourth byte undefined; these pictures are opaque.
    for (std::size_t i = 3; i < row; i += 4) dst[i] = 0xFF;
  }
  return p;
}

}  // namespace ql::platform::x11
