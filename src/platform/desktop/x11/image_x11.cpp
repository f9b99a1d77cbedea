/*
 * Reads rectangles of drawables into XImages and turns TrueColor pixels of any layout into 32-bit
 * blue, green, red, 0xFF. ImageBuffer::read tries a shared-memory image first: shm_image_for
 * creates, grows and attaches one System V segment, then XShmGetImage fills it. Once the server
 * refuses a segment, or without MIT-SHM, every read uses plain XGetImage. The image a read returns
 * stays owned by the buffer and is overwritten or freed by the next read.
 * PixelConverter::for_image checks an image's masks and builds per-channel tables that convert
 * applies row by row; to_picture copies BGRX images directly and sends every other layout through
 * a converter.
 */
#include "platform/desktop/x11/image_x11.h"

#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace ql::platform::x11 {

ImageBuffer::~ImageBuffer() {
  // The shared-memory image points into the segment, so it is dropped before the segment is
  // detached.
  release_shm_image();
  release_segment();
  if (plain_image_) XDestroyImage(plain_image_);
}

void ImageBuffer::release_shm_image() {
  if (!shm_image_) return;
  shm_image_->data = nullptr;  // the memory is the segment, not Xlib's to free
  XDestroyImage(shm_image_);
  shm_image_ = nullptr;
}

void ImageBuffer::release_segment() {
  // Null when no segment is attached; shm_capacity_ is then 0.
  auto* info = static_cast<XShmSegmentInfo*>(shm_info_);
  if (!info) return;
  {
    // The trap ends by waiting for the server, so the server has handled the detach before the
    // local shmdt below; an error, such as one from a lost segment, stays in the trap.
    ErrorTrap trap(connection_.display());
    XShmDetach(connection_.display(), info);
  }
  shmdt(info->shmaddr);
  delete info;
  shm_info_ = nullptr;
  shm_capacity_ = 0;
}

XImage* ImageBuffer::shm_image_for(std::uint32_t width, std::uint32_t height, int depth,
                                   Visual* visual) {
  // Once shm_refused_ is set it stays set, so every later read of this buffer takes the plain
  // path.
  if (!connection_.has_shm || shm_refused_) return nullptr;
  // Only the XImage header depends on the sizes, depth and visual; the segment behind it is reused
  // whenever it is large enough.
  if (shm_image_ && shm_image_->width == static_cast<int>(width) &&
      shm_image_->height == static_cast<int>(height) && shm_depth_ == depth &&
      shm_visual_ == visual) {
    return shm_image_;
  }
  release_shm_image();
  Display* d = connection_.display();
  // The image first: it tells how many bytes the picture takes.
  XImage* image = XShmCreateImage(d, visual, depth, ZPixmap, nullptr,
                                  static_cast<XShmSegmentInfo*>(shm_info_), width, height);
  // A null image from Xlib means no shared memory for this read; read then falls back to
  // XGetImage.
  if (!image) return nullptr;
  // Example: a 1920 x 1080 image at 32 bits has bytes_per_line 7680, so 7680 * 1080 = 8294400
  // bytes are needed.
  const std::size_t needed = static_cast<std::size_t>(image->bytes_per_line) * height;
  // The segment only grows: a smaller image later reuses the larger segment, and shm_capacity_
  // keeps the larger size.
  if (needed > shm_capacity_) {
    release_segment();
    auto* info = new XShmSegmentInfo{};
    info->shmid = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
    // (char*)-1 is what shmat returns on failure; using it for a failed shmget too lets one test
    // below cover both failures.
    info->shmaddr = info->shmid < 0 ? reinterpret_cast<char*>(-1)
                                    : static_cast<char*>(shmat(info->shmid, nullptr, 0));
    // The segment goes away by itself once both sides have detached.
    if (info->shmid >= 0) shmctl(info->shmid, IPC_RMID, nullptr);
    bool attached = false;
    if (info->shmaddr != reinterpret_cast<char*>(-1)) {
      info->readOnly = False;
      ErrorTrap trap(d);
      // XShmAttach alone does not report the server's refusal; the sync waits for the server and
      // returns the first error code.
      attached = XShmAttach(d, info) && trap.sync() == 0;
      // A server that refuses one segment refuses them all (a remote display, say).
      if (!attached) shm_refused_ = true;
    }
    if (!attached) {
      // On any failure nothing stays attached or allocated, and the image made above is freed too,
      // leaving shm_info_ and shm_capacity_ as release_segment left them.
      if (info->shmaddr != reinterpret_cast<char*>(-1)) shmdt(info->shmaddr);
      delete info;
      XDestroyImage(image);
      return nullptr;
    }
    shm_info_ = info;
    shm_capacity_ = needed;
  }
  auto* info = static_cast<XShmSegmentInfo*>(shm_info_);
  // obdata is where Xlib's shared-memory calls look for the segment info of this image.
  image->obdata = reinterpret_cast<char*>(info);
  image->data = info->shmaddr;
  shm_image_ = image;
  shm_depth_ = depth;
  shm_visual_ = visual;
  return image;
}

std::expected<XImage*, std::string> ImageBuffer::read(Drawable drawable, int x, int y,
                                                      std::uint32_t width, std::uint32_t height,
                                                      int depth, Visual* visual) {
  Display* d = connection_.display();
  // Images of pixmaps and shared-memory images do not carry the colour masks; they are the
  // visual's.
  auto with_masks = [visual](XImage* image) {
    // The masks come from the visual that the caller passed, so is_bgrx and PixelConverter judge
    // the image by that visual.
    image->red_mask = visual->red_mask;
    image->green_mask = visual->green_mask;
    image->blue_mask = visual->blue_mask;
    return image;
  };
  if (XImage* image = shm_image_for(width, height, depth, visual)) {
    ErrorTrap trap(d);
    if (XShmGetImage(d, drawable, image, x, y, AllPlanes) && trap.sync() == 0)
      return with_masks(image);
    // XShmGetImage failed with no protocol error recorded; the caller gets a generic message
    // rather than an error code.
    if (trap.error() == 0) return std::unexpected(std::string("shared-memory read failed"));
    return std::unexpected("X error " + std::to_string(trap.error()));
  }
  ErrorTrap trap(d);
  // The previous plain image is freed here, which is why a returned image stays valid only until
  // the next read.
  if (plain_image_) {
    XDestroyImage(plain_image_);
    plain_image_ = nullptr;
  }
  plain_image_ = XGetImage(d, drawable, x, y, width, height, AllPlanes, ZPixmap);
  // A plain image that came back with a later error is kept in plain_image_ and freed by the next
  // read or the destructor.
  if (!plain_image_ || trap.sync() != 0) {
    return std::unexpected("X error " + std::to_string(trap.error()));
  }
  return with_masks(plain_image_);
}

bool is_bgrx(const XImage* image) {
  // With these masks on a little-endian 32-bit pixel, the bytes in memory are blue, green, red and
  // the fourth byte.
  return image && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
}

namespace {

// Returns 64 for a zero mask; contiguous_bits handles zero before calling it.
int lowest_bit(unsigned long mask) {
  int shift = 0;
  while (shift < 64 && !((mask >> shift) & 1)) ++shift;
  return shift;
}

// The number of bits in `mask` when they are contiguous, else 0.
int contiguous_bits(unsigned long mask) {
  if (mask == 0) return 0;
  // Shifting the run down to bit 0 leaves a value of the form 2^n - 1 exactly when the set bits
  // are contiguous. Example: 0xF800 gives 0x1F, and 0x1F & 0x20 is 0, so 5 bits; 0xF0F gives 0xF0F
  // & 0xF10 = 0xF00, so 0.
  const unsigned long value = mask >> lowest_bit(mask);
  return (value & (value + 1)) == 0 ? std::popcount(value) : 0;
}

// One pixel's value from its bytes.
inline std::uint32_t read_pixel(const std::uint8_t* p, int bytes, bool msb_first) {
  std::uint32_t v = 0;
  if (msb_first) {
    // Example: bytes 0x12, 0x34 read as 0x1234 in MSB-first order and as 0x3412 in LSB-first
    // order.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

}  // namespace

std::expected<void, std::string> check_visual(const Visual* visual, int depth) {
  if (!visual) return std::unexpected(std::string("no visual"));
  // Only TrueColor visuals have fixed colour masks; for every other class the error names it,
  // using the Xlib class values 0 to 5 as indexes.
  if (visual->c_class != TrueColor) {
    static const char* const kClasses[] = {"StaticGray",  "GrayScale", "StaticColor",
                                           "PseudoColor", "TrueColor", "DirectColor"};
    const int c = visual->c_class;
    return std::unexpected("colours of a depth-" + std::to_string(depth) + " " +
                           (c >= 0 && c < 6 ? kClasses[c] : "unknown") +
                           " visual cannot be read; only TrueColor visuals can");
  }
  return {};
}

std::expected<PixelConverter, std::string> PixelConverter::for_image(const XImage* image) {
  const int bpp = image ? image->bits_per_pixel : 0;
  if (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return std::unexpected("pixels of " + std::to_string(bpp) + " bits cannot be read");
  }
  PixelConverter c;
  c.bits_per_pixel_ = bpp;
  c.byte_order_ = image->byte_order;
  Channel* channels[3] = {&c.red_, &c.green_, &c.blue_};
  const unsigned long masks[3] = {image->red_mask, image->green_mask, image->blue_mask};
  for (int i = 0; i < 3; ++i) {
    const int bits = contiguous_bits(masks[i]);
    // A mask is refused if it is empty, not contiguous, wider than 16 bits (which keeps the level
    // table at most 65536 entries), or has bits above the pixel's width.
    if (bits == 0 || bits > 16 || (masks[i] >> std::min(bpp, 63)) != 0) {
      return std::unexpected(std::string("colour masks that cannot be read"));
    }
    Channel& ch = *channels[i];
    ch.mask = masks[i];
    ch.shift = lowest_bit(masks[i]);
    const unsigned top = (1u << bits) - 1;
    ch.levels.resize(top + 1);
    for (unsigned v = 0; v <= top; ++v)
      ch.levels[v] = static_cast<std::uint8_t>((v * 255u + top / 2) / top);
  }
  // For 8 and 16 bits per pixel, every possible pixel value is converted once into a table: 256 or
  // 65536 entries.
  if (bpp <= 16) {
    c.whole_.resize(std::size_t{1} << bpp);
    for (std::uint32_t v = 0; v < c.whole_.size(); ++v) {
      c.whole_[v] = 0xFF000000u |
                    std::uint32_t{c.red_.levels[(v & c.red_.mask) >> c.red_.shift]} << 16 |
                    std::uint32_t{c.green_.levels[(v & c.green_.mask) >> c.green_.shift]} << 8 |
                    c.blue_.levels[(v & c.blue_.mask) >> c.blue_.shift];
    }
  }
  return c;
}

bool PixelConverter::fits(const XImage* image) const {
  // Lets a caller keep one converter across images and rebuild it only when the layout changes.
  return image && image->bits_per_pixel == bits_per_pixel_ && image->byte_order == byte_order_ &&
         image->red_mask == red_.mask && image->green_mask == green_.mask &&
         image->blue_mask == blue_.mask;
}

void PixelConverter::convert(const XImage* image, std::uint8_t* out, std::size_t out_pitch) const {
  const int bytes = bits_per_pixel_ / 8;
  const bool msb_first = byte_order_ == MSBFirst;
  for (int y = 0; y < image->height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) +
                      static_cast<std::size_t>(y) * image->bytes_per_line;
    auto* dst = reinterpret_cast<std::uint32_t*>(out + static_cast<std::size_t>(y) * out_pitch);
    // Little-endian 16-bit pixels can be used as table indexes directly, skipping read_pixel;
    // 8-bit pixels use the table through read_pixel below.
    if (!whole_.empty() && bytes == 2 && !msb_first) {
      const auto* pixels = reinterpret_cast<const std::uint16_t*>(row);
      for (int x = 0; x < image->width; ++x) dst[x] = whole_[pixels[x]];
      continue;
    }
    for (int x = 0; x < image->width; ++x) {
      const std::uint32_t v =
          read_pixel(row + static_cast<std::size_t>(x) * bytes, bytes, msb_first);
      // 24 and 32 bits per pixel have no whole-pixel table and are built from the three channel
      // tables; the fourth byte is always 0xFF.
      dst[x] = whole_.empty()
                   ? 0xFF000000u | std::uint32_t{red_.levels[(v & red_.mask) >> red_.shift]} << 16 |
                         std::uint32_t{green_.levels[(v & green_.mask) >> green_.shift]} << 8 |
                         blue_.levels[(v & blue_.mask) >> blue_.shift]
                   : whole_[v];
    }
  }
}

std::optional<Picture> to_picture(const XImage* image) {
  if (!image || image->width <= 0 || image->height <= 0) return std::nullopt;
  Picture p;
  p.width = static_cast<std::uint32_t>(image->width);
  p.height = static_cast<std::uint32_t>(image->height);
  // The picture is packed: rows are exactly width * 4 bytes, while the image's bytes_per_line may
  // be larger.
  const std::size_t row = std::size_t{p.width} * 4;
  p.bytes.resize(row * p.height);
  if (!is_bgrx(image)) {
    // Layouts that PixelConverter refuses make the whole picture absent, not partly filled.
    auto converter = PixelConverter::for_image(image);
    if (!converter) return std::nullopt;
    converter->convert(image, p.bytes.data(), row);
    return p;
  }
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* dst = p.bytes.data() + y * row;
    std::memcpy(dst, image->data + std::size_t{y} * image->bytes_per_line, row);
    // The server leaves the fourth byte undefined; these pictures are opaque.
    for (std::size_t i = 3; i < row; i += 4) dst[i] = 0xFF;
  }
  return p;
}

}  // namespace ql::platform::x11
