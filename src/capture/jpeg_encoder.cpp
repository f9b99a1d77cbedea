/*
 * Turns frames of 4-byte pixels into JPEG. `encode_jpeg` fits the frame into the maximum box and
 * encodes it directly when no resize is needed. Otherwise it resizes with the bilinear filters,
 * either straight into 4:2:0 planes (opaque picture, quality below 90) or into alpha-weighted
 * 4-byte pixels that the encoder then subsamples. A `Resizer` keeps one encoder handle, its output
 * buffer, the filters for the last pair of sizes and all scratch buffers across calls. Every call
 * changes them without a lock, so one `Resizer` serves one caller at a time. `resize_pixels` and
 * `shrink_luma` reuse the same paths to return the resized pixels or only the luma plane.
 */
#include "capture/jpeg_encoder.h"

#include "capture/bilinear_filter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

#include <turbojpeg.h>

namespace ql::capture {
namespace {

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  // The builtin reports whether the 64-bit product wrapped, so the result is true only when it
  // fit.
  return !__builtin_mul_overflow(a, b, &out);
}

// Rounds side × scale, then forces an even result of at least 2, as the 4:2:0 planes need.
// Example: 1000 at scale 0.333 gives 333, then 332. A result of 0, 1 or 2 becomes 2.
std::uint32_t fit_side(std::uint32_t side, double scale) {
  double scaled = std::round(static_cast<double>(side) * scale);
  // Clamped so the cast to uint32 stays defined for any scale.
  scaled = std::clamp(scaled, 0.0, 4294967295.0);
  auto value = static_cast<std::uint32_t>(scaled);
  return value < 3 ? 2 : (value & ~1u);
}

// The first width × height × 4 bytes of `input`; nothing when the size overflows or the input is
// shorter.
std::optional<std::span<const std::uint8_t>> frame_pixels(std::span<const std::uint8_t> input,
                                                          std::uint32_t width,
                                                          std::uint32_t height) {
  std::uint64_t pixel_count = 0;
  std::uint64_t needed = 0;
  // Both products are checked, since width × height × 4 can exceed 64 bits and would otherwise
  // wrap to a small size that a short input passes.
  if (!checked_mul(width, height, pixel_count) || !checked_mul(pixel_count, 4, needed) ||
      input.size() < needed) {
    return std::nullopt;
  }
  return input.first(needed);
}

constexpr const char* kInputTooShort = "pixel data shorter than width x height x 4";

// Looks only at every fourth byte from index 3, the alpha of each pixel. An empty span counts as
// opaque.
bool all_opaque(std::span<const std::uint8_t> pixels) {
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    if (pixels[i] != 0xFF) return false;
  }
  return true;
}

std::string tj_error(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  // A null error text falls back to a fixed message.
  return text ? text : "unknown encoder error";
}

}  // namespace

FitSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_w,
                 std::uint32_t max_h) {
  // The scale is the smaller of the two box ratios, capped at 1, so frames only shrink. Example:
  // 1920 × 1080 into 320 × 180 gives 1/6 and 320 × 180, while 300 × 100 stays 300 × 100.
  double scale = std::min(static_cast<double>(max_w) / width, static_cast<double>(max_h) / height);
  scale = std::min(scale, 1.0);
  return {fit_side(width, scale), fit_side(height, scale)};
}

std::string JpegError::text() const {
  // Prefixes the detail with its kind. A value outside the listed kinds returns the bare detail.
  switch (kind) {
    case Kind::kInputTooShort:
      return "input too short: " + detail;
    case Kind::kResizerFailed:
      return "resizer failed: " + detail;
    case Kind::kEncoderFailed:
      return "encoder failed: " + detail;
  }
  return detail;
}

// Everything a `Resizer` reuses between calls. The cached sizes let `prepare` rebuild the filters
// only when the input or output size changes.
struct Resizer::State {
  tjhandle encoder = nullptr;
  unsigned char* jpeg = nullptr;  // encoder-owned output buffer, reused
  // Largest JPEG size so far. It is handed to the encoder as the size of `jpeg` so the buffer can
  // be kept.
  unsigned long jpeg_capacity = 0;
  // The resize from `in_w` x `in_h` to `out_w` x `out_h`, kept while the sizes stay.
  std::uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
  FilterTaps row_taps;
  ColumnPlan columns;
  std::vector<std::int16_t> wide_rows;       // two rows after the vertical pass, padded
  std::vector<std::uint8_t> pair;            // two resized rows (planes path)
  std::vector<std::uint8_t> planes;          // Y, Cb, Cr (4:2:0) of the resized image
  std::vector<std::uint8_t> weighted_input;  // alpha-weighted copy of the input
  std::vector<std::uint8_t> scaled;          // resized 4-byte pixels (pixel path)

  ~State() {
    // Both are released with the library's own calls, since the library allocated them.
    if (encoder) tjDestroy(encoder);
    if (jpeg) tjFree(jpeg);
  }

  // Turns an encoder return code into the result. On success it copies `size` bytes out of the
  // reused buffer, so the returned vector stays valid after the next encode, and records the size
  // as capacity.
  std::expected<std::vector<std::uint8_t>, JpegError> finish(int rc, unsigned long size) {
    if (rc != 0)
      return std::unexpected(JpegError{JpegError::Kind::kEncoderFailed, tj_error(encoder)});
    jpeg_capacity = std::max(jpeg_capacity, size);
    return std::vector<std::uint8_t>(jpeg, jpeg + size);
  }

  std::expected<std::vector<std::uint8_t>, JpegError> encode_pixels(const std::uint8_t* pixels,
                                                                    std::uint32_t w,
                                                                    std::uint32_t h,
                                                                    ChannelOrder order,
                                                                    std::uint8_t quality) {
    // In and out: the buffer size on entry, the JPEG size on return. `jpeg` may be reallocated by
    // the call.
    unsigned long size = jpeg_capacity;
    // Both formats ignore the fourth byte, so alpha plays no part here.
    int format = order == ChannelOrder::kBgra ? TJPF_BGRX : TJPF_RGBX;
    int rc = tjCompress2(encoder, pixels, static_cast<int>(w), static_cast<int>(w) * 4,
                         static_cast<int>(h), format, &jpeg, &size,
                         quality < 90 ? TJSAMP_420 : TJSAMP_444, quality, 0);
    return finish(rc, size);
  }

  // Makes the filters and buffers for `width` x `height` -> `target`, unless they are there.
  void prepare(std::uint32_t width, std::uint32_t height, FitSize target) {
    // The filters depend on nothing but these four sizes.
    if (in_w != width || in_h != height || out_w != target.width || out_h != target.height) {
      row_taps = make_bilinear_taps(height, target.height, kRowWeightOne);
      columns = make_column_plan(width, target.width);
      in_w = width;
      in_h = height;
      out_w = target.width;
      out_h = target.height;
    }
    const std::size_t row_values = std::size_t{width} * 4;
    // Sized on every call, outside the check above. Each of the two rows gets `kColumnPadPixels`
    // pixels of slack, because `filter_columns` reads that far past a row's end.
    wide_rows.resize(2 * (row_values + kColumnPadPixels * 4));
  }

  // Resized rows `first` .. `first` + `count` - 1 (at most 2) as 4-byte pixels in the input's
  // channel order, row `first` at `dst`. Requires `prepare` for these sizes.
  void resize_rows(const std::uint8_t* pixels, std::size_t first, std::size_t count,
                   std::uint8_t* dst, std::size_t dst_pitch) {
    const std::size_t row_values = std::size_t{in_w} * 4;
    const std::size_t wide_pitch = row_values + kColumnPadPixels * 4;
    // The vertical pass writes `count` 15-bit rows, then the horizontal pass turns each into 8-bit
    // pixels. At most two wide rows exist at once.
    filter_rows(pixels, row_values, row_values, row_taps, first, count, wide_rows.data(),
                wide_pitch);
    for (std::size_t r = 0; r < count; ++r) {
      filter_columns(wide_rows.data() + r * wide_pitch, columns, dst + r * dst_pitch);
    }
  }

  // The whole resized picture into `scaled`.
  void resize_to_pixels(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                        FitSize target) {
    prepare(width, height, target);
    const std::size_t pitch = std::size_t{target.width} * 4;
    scaled.resize(pitch * target.height);
    // Two rows per step, to fit `wide_rows`; an odd last row is done alone. Example: height 5
    // gives steps of 2, 2 and 1.
    for (std::size_t y = 0; y < target.height; y += 2) {
      resize_rows(pixels, y, std::min<std::size_t>(2, target.height - y), scaled.data() + y * pitch,
                  pitch);
    }
  }

  // Opaque pictures: resizes two rows at a time and converts them at once into the encoder's
  // 4:2:0 planes, so the resized rows never leave the cache. `target` sides are even.
  void resize_to_planes(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                        FitSize target, ChannelOrder order) {
    prepare(width, height, target);
    const std::size_t pitch = std::size_t{target.width} * 4;
    pair.resize(2 * pitch);
    // With even sides each chroma plane is a quarter of the luma plane. Example: 320 × 180 gives
    // 57600 luma bytes and 14400 per chroma plane.
    const std::size_t luma = std::size_t{target.width} * target.height;
    const std::size_t chroma_width = target.width / 2;
    const std::size_t chroma = luma / 4;
    // Grows only, like the other scratch buffers.
    if (planes.size() < luma + 2 * chroma) planes.resize(luma + 2 * chroma);
    std::uint8_t* const y_plane = planes.data();
    std::uint8_t* const cb_plane = y_plane + luma;
    std::uint8_t* const cr_plane = cb_plane + chroma;
    // Works in row pairs. `fit_side` makes every fitted height even, and `shrink_luma` refuses odd
    // ones, so no row is left over.
    for (std::size_t y = 0; y + 1 < target.height; y += 2) {
      resize_rows(pixels, y, 2, pair.data(), pitch);
      // Each pair yields two luma rows and one row of each chroma plane, at offsets `y` × width
      // and `y` / 2 × half width.
      pixels_to_ycbcr420(pair.data(), pitch, target.width, 2, order == ChannelOrder::kBgra,
                         y_plane + y * target.width, cb_plane + (y / 2) * chroma_width,
                         cr_plane + (y / 2) * chroma_width);
    }
  }

  // Scales 4-byte `pixels` (exactly width x height x 4 bytes) into `scaled`. Translucent pixels
  // are weighted by alpha first and the weight divided out afterwards, so transparent pixels do
  // not bleed their colour.
  void scale_pixels(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                    FitSize target, bool weighted) {
    const std::uint8_t* source = pixels.data();
    // Premultiplies each channel by alpha / 255, rounded. Example: 200 at alpha 128 gives (25600 +
    // 127) / 255 = 100.
    if (weighted) {
      weighted_input.resize(pixels.size());
      for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const unsigned a = pixels[i + 3];
        weighted_input[i] = static_cast<std::uint8_t>((pixels[i] * a + 127) / 255);
        weighted_input[i + 1] = static_cast<std::uint8_t>((pixels[i + 1] * a + 127) / 255);
        weighted_input[i + 2] = static_cast<std::uint8_t>((pixels[i + 2] * a + 127) / 255);
        weighted_input[i + 3] = static_cast<std::uint8_t>(a);
      }
      source = weighted_input.data();
    }
    resize_to_pixels(source, width, height, target);
    // Divides the alpha back out, rounded and capped at 255. Example: 100 at alpha 128 gives
    // (25500 + 64) / 128 = 199. Fully transparent pixels become black. The `weighted` test in the
    // condition skips the loop for opaque input.
    for (std::size_t i = 0; weighted && i < scaled.size(); i += 4) {
      const unsigned a = scaled[i + 3];
      for (int c = 0; c < 3; ++c) {
        scaled[i + c] =
            a == 0 ? 0
                   : static_cast<std::uint8_t>(std::min(255u, (scaled[i + c] * 255u + a / 2) / a));
      }
    }
  }
};

// Starts empty; `encode_jpeg` creates the encoder handle on first use.
Resizer::Resizer() : state_(std::make_unique<State>()) {}
Resizer::~Resizer() = default;

std::expected<std::vector<std::uint8_t>, JpegError> encode_jpeg(
    Resizer& resizer, std::span<const std::uint8_t> input, std::uint32_t width,
    std::uint32_t height, std::uint32_t max_w, std::uint32_t max_h, std::uint8_t quality,
    ChannelOrder order, FourthByte fourth_byte) {
  Resizer::State& s = *resizer.state_;
  const FitSize target = fit_size(width, height, max_w, max_h);
  // Computed here but checked separately on each path below.
  const auto frame = frame_pixels(input, width, height);

  // Kept for the Resizer's life. A failed creation is tried again on the next call.
  if (!s.encoder) s.encoder = tjInitCompress();
  if (!s.encoder) return std::unexpected(JpegError{JpegError::Kind::kEncoderFailed, "no encoder"});
  // JPEG stores each side in 16 bits.
  if (target.width > 65535 || target.height > 65535) {
    return std::unexpected(JpegError{JpegError::Kind::kEncoderFailed, "image too large"});
  }

  // No resize: the input goes to the encoder unchanged, rows taken as width × 4 bytes apart, and
  // any alpha ignored.
  if (target.width == width && target.height == height) {
    if (!frame) return std::unexpected(JpegError{JpegError::Kind::kEncoderFailed, kInputTooShort});
    return s.encode_pixels(input.data(), width, height, order, quality);
  }

  if (!frame) return std::unexpected(JpegError{JpegError::Kind::kInputTooShort, kInputTooShort});
  // Keeps width × 4 and height within the range of int.
  if (width > INT_MAX / 4 || height > INT_MAX) {
    return std::unexpected(JpegError{JpegError::Kind::kResizerFailed, "image too large"});
  }
  const std::span<const std::uint8_t> pixels = *frame;
  // Weighting is used only when some pixel is translucent. A frame whose alpha bytes are all 255
  // takes the opaque path.
  const bool weighted = fourth_byte == FourthByte::kAlpha && !all_opaque(pixels);

  // The planes path needs 4:2:0 output (quality below 90) and no alpha weighting. Otherwise the
  // resized pixels go through `encode_pixels`, which subsamples itself.
  if (!weighted && quality < 90) {
    // Opaque: straight into the encoder's 4:2:0 planes.
    s.resize_to_planes(pixels.data(), width, height, target, order);
    const std::size_t luma = std::size_t{target.width} * target.height;
    const std::size_t chroma = luma / 4;
    const unsigned char* planes[3] = {s.planes.data(), s.planes.data() + luma,
                                      s.planes.data() + luma + chroma};
    // Half-width chroma strides lose nothing, since fitted widths are even.
    int strides[3] = {static_cast<int>(target.width), static_cast<int>(target.width / 2),
                      static_cast<int>(target.width / 2)};
    unsigned long size = s.jpeg_capacity;
    int rc = tjCompressFromYUVPlanes(s.encoder, planes, static_cast<int>(target.width), strides,
                                     static_cast<int>(target.height), TJSAMP_420, &s.jpeg, &size,
                                     quality, TJFLAG_FASTDCT);
    return s.finish(rc, size);
  }

  // Resizes into `scaled`, which is then encoded at the target size with the input's channel
  // order.
  s.scale_pixels(pixels, width, height, target, weighted);
  return s.encode_pixels(s.scaled.data(), target.width, target.height, order, quality);
}

std::expected<std::vector<std::uint8_t>, JpegError> resize_pixels(
    Resizer& resizer, std::span<const std::uint8_t> input, std::uint32_t width,
    std::uint32_t height, FitSize target, ChannelOrder order, FourthByte fourth_byte) {
  Resizer::State& s = *resizer.state_;
  const auto frame = frame_pixels(input, width, height);
  if (!frame) return std::unexpected(JpegError{JpegError::Kind::kInputTooShort, kInputTooShort});
  // Target sides are checked too, because the caller chooses them here rather than `fit_size`.
  if (width > INT_MAX / 4 || height > INT_MAX || target.width > INT_MAX / 4 ||
      target.height > INT_MAX) {
    return std::unexpected(JpegError{JpegError::Kind::kResizerFailed, "image too large"});
  }
  // Zero sides are refused, since the filters would have no taps to build.
  if (width == 0 || height == 0 || target.width == 0 || target.height == 0) {
    return std::unexpected(JpegError{JpegError::Kind::kResizerFailed, "empty image"});
  }
  const auto pixels = *frame;
  const bool weighted = fourth_byte == FourthByte::kAlpha && !all_opaque(pixels);
  s.scale_pixels(pixels, width, height, target, weighted);
  // Returns a copy; `scaled` stays in the state for the next call.
  return s.scaled;
}

std::expected<std::vector<std::uint8_t>, JpegError> shrink_luma(
    Resizer& resizer, std::span<const std::uint8_t> input, std::uint32_t width,
    std::uint32_t height, FitSize target, ChannelOrder order) {
  Resizer::State& s = *resizer.state_;
  const auto frame = frame_pixels(input, width, height);
  if (!frame) return std::unexpected(JpegError{JpegError::Kind::kInputTooShort, kInputTooShort});
  if (width > INT_MAX / 4 || height > INT_MAX) {
    return std::unexpected(JpegError{JpegError::Kind::kResizerFailed, "image too large"});
  }
  // Odd sides are refused because `resize_to_planes` works in row pairs and half-width chroma.
  if (width == 0 || height == 0 || target.width % 2 || target.height % 2 || target.width == 0 ||
      target.height == 0) {
    return std::unexpected(JpegError{JpegError::Kind::kResizerFailed, "bad sizes"});
  }
  // Computes all three planes, with `order` picking the channel layout for the conversion.
  s.resize_to_planes(frame->data(), width, height, target, order);
  const std::size_t luma = std::size_t{target.width} * target.height;
  // Only the first width × height bytes, the luma plane, are returned.
  return std::vector<std::uint8_t>(s.planes.begin(), s.planes.begin() + luma);
}

}  // namespace ql::capture
