#include "capture/jpeg_encoder.h"

#include "capture/bilinear_filter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <turbojpeg.h>

namespace ql::capture {
namespace {

bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

std::uint32_t fit_side(std::uint32_t side, double scale) {
  double scaled = std::round(static_cast<double>(side) * scale);
  scaled = std::clamp(scaled, 0.0, 4294967295.0);
  auto value = static_cast<std::uint32_t>(scaled);
  return value < 3 ? 2 : (value & ~1u);
}

// The first width × height × 4 bytes of `input`; nothing when the size overflows or the input is
// shorter.
std::optional<std::span<const std::uint8_t>> frame_pixels(std::span<const std::uint8_t> input,
                                                          std::uint32_t width, std::uint32_t height) {
  std::uint64_t pixel_count = 0;
  std::uint64_t needed = 0;
  if (!checked_mul(width, height, pixel_count) || !checked_mul(pixel_count, 4, needed) ||
      input.size() < needed) {
    return std::nullopt;
  }
  return input.first(needed);
}

constexpr const char* kInputTooShort = "pixel data shorter than width x height x 4";

bool all_opaque(std::span<const std::uint8_t> pixels) {
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    if (pixels[i] != 0xFF) return false;
  }
  return true;
}

std::string tj_error(tjhandle handle) {
  const char* text = tjGetErrorStr2(handle);
  return text ? text : "unknown encoder error";
}

}  // namespace

FitSize fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_w,
                 std::uint32_t max_h) {
  double scale = std::min(static_cast<double>(max_w) / width, static_cast<double>(max_h) / height);
  scale = std::min(scale, 1.0);
  return {fit_side(width, scale), fit_side(height, scale)};
}

std::string JpegError::text() const {
  switch (kind) {
    case Kind::kInputTooShort: return "input too short: " + detail;
    case Kind::kResizerFailed: return "resizer failed: " + detail;
    case Kind::kEncoderFailed: return "encoder failed: " + detail;
  }
  return detail;
}

struct Resizer::State {
  SwsContext* scaler = nullptr;
  tjhandle encoder = nullptr;
  unsigned char* jpeg = nullptr;  // encoder-owned output buffer, reused
  unsigned long jpeg_capacity = 0;
  std::vector<std::uint8_t> planes;      // Y, Cb, Cr (4:2:0) of the scaled image
  FilterTaps row_taps;                   // vertical filter for row_taps_in -> row_taps_out
  std::uint32_t row_taps_in = 0;
  std::uint32_t row_taps_out = 0;
  std::vector<std::uint8_t> rows;        // input after the vertical pass
  std::vector<std::uint16_t> acc;        // vertical pass accumulator, one row
  std::vector<std::uint8_t> full;        // full-width YCbCr 4:2:0 planes
  ColumnPlan luma_columns;               // horizontal filters of the luma and chroma planes
  ColumnPlan chroma_columns;
  std::uint32_t columns_in = 0;
  std::uint32_t columns_out = 0;
  std::vector<std::uint8_t> weighted_input;  // alpha-weighted copy of the input
  std::vector<std::uint8_t> scaled;      // scaled 4-byte pixels (alpha path)

  ~State() {
    if (scaler) sws_freeContext(scaler);
    if (encoder) tjDestroy(encoder);
    if (jpeg) tjFree(jpeg);
  }

  std::expected<std::vector<std::uint8_t>, JpegError> finish(int rc, unsigned long size) {
    if (rc != 0) return std::unexpected(JpegError{JpegError::Kind::kEncoderFailed, tj_error(encoder)});
    jpeg_capacity = std::max(jpeg_capacity, size);
    return std::vector<std::uint8_t>(jpeg, jpeg + size);
  }

  std::expected<std::vector<std::uint8_t>, JpegError> encode_pixels(
      const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h, ChannelOrder order,
      std::uint8_t quality) {
    unsigned long size = jpeg_capacity;
    int format = order == ChannelOrder::kBgra ? TJPF_BGRX : TJPF_RGBX;
    int rc = tjCompress2(encoder, pixels, static_cast<int>(w), static_cast<int>(w) * 4,
                         static_cast<int>(h), format, &jpeg, &size,
                         quality < 90 ? TJSAMP_420 : TJSAMP_444, quality, 0);
    return finish(rc, size);
  }

  SwsContext* scaler_for(std::uint32_t w, std::uint32_t h, AVPixelFormat from, std::uint32_t tw,
                         std::uint32_t th, AVPixelFormat to) {
    scaler = sws_getCachedContext(scaler, static_cast<int>(w), static_cast<int>(h), from,
                                  static_cast<int>(tw), static_cast<int>(th), to, SWS_BILINEAR,
                                  nullptr, nullptr, nullptr);
    if (!scaler) return nullptr;
    if (to == AV_PIX_FMT_YUV420P) {
      // JPEG stores full-range YCbCr; the planes given are full-range already.
      const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
      sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
    }
    return scaler;
  }

  // Scales 4-byte `pixels` (exactly width x height x 4 bytes) into `scaled`.
  std::optional<JpegError> scale_pixels(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                        std::uint32_t height, FitSize target, ChannelOrder order,
                                        bool weighted) {
    // Translucent pixels are weighted by alpha first and the
    // weight divided out afterwards, so transparent pixels do not bleed their colour.
    const std::uint8_t* source = pixels.data();
    const std::size_t needed = pixels.size();
    const int src_stride = static_cast<int>(width) * 4;
    if (weighted) {
      weighted_input.resize(needed);
      for (std::size_t i = 0; i < needed; i += 4) {
        const unsigned a = pixels[i + 3];
        weighted_input[i] = static_cast<std::uint8_t>((pixels[i] * a + 127) / 255);
        weighted_input[i + 1] = static_cast<std::uint8_t>((pixels[i + 1] * a + 127) / 255);
        weighted_input[i + 2] = static_cast<std::uint8_t>((pixels[i + 2] * a + 127) / 255);
        weighted_input[i + 3] = static_cast<std::uint8_t>(a);
      }
      source = weighted_input.data();
    }
    const bool bgra = order == ChannelOrder::kBgra;
    const AVPixelFormat format = weighted ? (bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA)
                                          : (bgra ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB0);
    if (!scaler_for(width, height, format, target.width, target.height, format)) {
      return JpegError{JpegError::Kind::kResizerFailed, "no scaler for these sizes"};
    }
    const std::size_t out_bytes = std::size_t{target.width} * target.height * 4;
    scaled.assign(out_bytes, 0);
    std::uint8_t* dst[4] = {scaled.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(target.width) * 4, 0, 0, 0};
    const std::uint8_t* src[4] = {source, nullptr, nullptr, nullptr};
    int src_strides[4] = {src_stride, 0, 0, 0};
    int rows = sws_scale(scaler, src, src_strides, 0, static_cast<int>(height), dst, dst_stride);
    if (rows != static_cast<int>(target.height)) {
      return JpegError{JpegError::Kind::kResizerFailed, "scaler produced no image"};
    }
    for (std::size_t i = 0; weighted && i < out_bytes; i += 4) {
      const unsigned a = scaled[i + 3];
      for (int c = 0; c < 3; ++c) {
        scaled[i + c] = a == 0 ? 0
                                 : static_cast<std::uint8_t>(
                                       std::min(255u, (scaled[i + c] * 255u + a / 2) / a));
      }
    }
    return std::nullopt;
  }

  // Opaque pictures: shrinks the rows first, converts what is left to YCbCr, then shrinks the
  // columns of the 4:2:0 planes into `planes` (target size): with the column pass where it
  // takes the shrink, else with the scaler. The rows are shrunk and converted two at a time,
  // so the shrunk rows never leave the cache.
  std::optional<JpegError> shrink_to_planes(std::span<const std::uint8_t> pixels,
                                            std::uint32_t width, std::uint32_t height,
                                            FitSize target, ChannelOrder order) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    const bool bgr_first = order == ChannelOrder::kBgra;
    // Full-width YCbCr 4:2:0 planes, whose columns are shrunk last.
    const std::size_t full_luma = std::size_t{width} * target.height;
    const std::size_t chroma_width = (std::size_t{width} + 1) / 2;
    const std::size_t full_chroma = chroma_width * (target.height / 2);
    // The column pass may read 16 bytes past the last plane's rows.
    full.resize(full_luma + 2 * full_chroma + 16);
    std::uint8_t* const full_y = full.data();
    std::uint8_t* const full_cb = full_y + full_luma;
    std::uint8_t* const full_cr = full_cb + full_chroma;
    if (target.height == height) {
      pixels_to_ycbcr420(pixels.data(), row_bytes, width, target.height, bgr_first, full_y,
                         full_cb, full_cr);
    } else {
      if (row_taps_in != height || row_taps_out != target.height) {
        row_taps = make_bilinear_taps(height, target.height);
        row_taps_in = height;
        row_taps_out = target.height;
      }
      rows.resize(row_bytes * 2);
      acc.resize(row_bytes);
      for (std::size_t y = 0; y + 1 < target.height; y += 2) {
        filter_rows(pixels.data(), row_bytes, row_bytes, row_taps, y, 2, rows.data(), row_bytes,
                    acc.data());
        pixels_to_ycbcr420(rows.data(), row_bytes, width, 2, bgr_first, full_y + y * width,
                           full_cb + (y / 2) * chroma_width, full_cr + (y / 2) * chroma_width);
      }
    }
    const std::size_t luma = std::size_t{target.width} * target.height;
    const std::size_t chroma = luma / 4;
    if (planes.size() < luma + 2 * chroma) planes.resize(luma + 2 * chroma);
    if (columns_in != width || columns_out != target.width) {
      luma_columns = make_column_plan(width, target.width);
      chroma_columns = make_column_plan(static_cast<std::uint32_t>(chroma_width), target.width / 2);
      columns_in = width;
      columns_out = target.width;
    }
    if (luma_columns.vectorised && chroma_columns.vectorised) {
      filter_columns(full_y, width, target.height, luma_columns, planes.data(), target.width);
      filter_columns(full_cb, chroma_width, target.height / 2, chroma_columns,
                     planes.data() + luma, target.width / 2);
      filter_columns(full_cr, chroma_width, target.height / 2, chroma_columns,
                     planes.data() + luma + chroma, target.width / 2);
      return std::nullopt;
    }
    if (!scaler_for(width, target.height, AV_PIX_FMT_YUV420P, target.width, target.height,
                    AV_PIX_FMT_YUV420P)) {
      return JpegError{JpegError::Kind::kResizerFailed, "no scaler for these sizes"};
    }
    std::uint8_t* dst[4] = {planes.data(), planes.data() + luma, planes.data() + luma + chroma,
                            nullptr};
    int dst_stride[4] = {static_cast<int>(target.width), static_cast<int>(target.width / 2),
                         static_cast<int>(target.width / 2), 0};
    const std::uint8_t* src[4] = {full.data(), full.data() + full_luma,
                                  full.data() + full_luma + full_chroma, nullptr};
    int src_strides[4] = {static_cast<int>(width), static_cast<int>(chroma_width),
                          static_cast<int>(chroma_width), 0};
    int scaled_rows = sws_scale(scaler, src, src_strides, 0, static_cast<int>(target.height),
                                dst, dst_stride);
    if (scaled_rows != static_cast<int>(target.height)) {
      return JpegError{JpegError::Kind::kResizerFailed, "scaler produced no image"};
    }
    return std::nullopt;
  }
};

Resizer::Resizer() : state_(std::make_unique<State>()) {}
Resizer::~Resizer() = default;

std::expected<std::vector<std::uint8_t>, JpegError> encode_jpeg(
    Resizer& resizer, std::span<const std::uint8_t> input, std::uint32_t width,
    std::uint32_t height, std::uint32_t max_w, std::uint32_t max_h, std::uint8_t quality,
    ChannelOrder order, FourthByte fourth_byte) {
  Resizer::State& s = *resizer.state_;
  const FitSize target = fit_size(width, height, max_w, max_h);
  const auto frame = frame_pixels(input, width, height);

  if (!s.encoder) s.encoder = tjInitCompress();
  if (!s.encoder) return std::unexpected(JpegError{JpegError::Kind::kEncoderFailed, "no encoder"});
  if (target.width > 65535 || target.height > 65535) {
    return std::unexpected(JpegError{JpegError::Kind::kEncoderFailed, "image too large"});
  }

  if (target.width == width && target.height == height) {
    if (!frame) return std::unexpected(JpegError{JpegError::Kind::kEncoderFailed, kInputTooShort});
    return s.encode_pixels(input.data(), width, height, order, quality);
  }

  if (!frame) return std::unexpected(JpegError{JpegError::Kind::kInputTooShort, kInputTooShort});
  if (width > INT_MAX / 4 || height > INT_MAX) {
    return std::unexpected(JpegError{JpegError::Kind::kResizerFailed, "image too large"});
  }
  const std::span<const std::uint8_t> pixels = *frame;
  const bool weighted = fourth_byte == FourthByte::kAlpha && !all_opaque(pixels);

  if (!weighted && quality < 90) {
    // Opaque: straight into the encoder's 4:2:0 planes.
    if (auto error = s.shrink_to_planes(pixels, width, height, target, order)) {
      return std::unexpected(std::move(*error));
    }
    const std::size_t luma = std::size_t{target.width} * target.height;
    const std::size_t chroma = luma / 4;
    const unsigned char* planes[3] = {s.planes.data(), s.planes.data() + luma,
                                      s.planes.data() + luma + chroma};
    int strides[3] = {static_cast<int>(target.width), static_cast<int>(target.width / 2),
                      static_cast<int>(target.width / 2)};
    unsigned long size = s.jpeg_capacity;
    int rc = tjCompressFromYUVPlanes(s.encoder, planes, static_cast<int>(target.width), strides,
                                     static_cast<int>(target.height), TJSAMP_420, &s.jpeg, &size,
                                     quality, TJFLAG_FASTDCT);
    return s.finish(rc, size);
  }

  if (auto error = s.scale_pixels(pixels, width, height, target, order, weighted)) {
    return std::unexpected(std::move(*error));
  }
  return s.encode_pixels(s.scaled.data(), target.width, target.height, order, quality);
}

std::expected<std::vector<std::uint8_t>, JpegError> resize_pixels(
    Resizer& resizer, std::span<const std::uint8_t> input, std::uint32_t width,
    std::uint32_t height, FitSize target, ChannelOrder order, FourthByte fourth_byte) {
  Resizer::State& s = *resizer.state_;
  const auto frame = frame_pixels(input, width, height);
  if (!frame) return std::unexpected(JpegError{JpegError::Kind::kInputTooShort, kInputTooShort});
  if (width > INT_MAX / 4 || height > INT_MAX || target.width > INT_MAX / 4 ||
      target.height > INT_MAX) {
    return std::unexpected(JpegError{JpegError::Kind::kResizerFailed, "image too large"});
  }
  const auto pixels = *frame;
  const bool weighted = fourth_byte == FourthByte::kAlpha && !all_opaque(pixels);
  if (auto error = s.scale_pixels(pixels, width, height, target, order, weighted)) {
    return std::unexpected(std::move(*error));
  }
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
  if (auto error = s.shrink_to_planes(*frame, width, height, target, order)) {
    return std::unexpected(std::move(*error));
  }
  const std::size_t luma = std::size_t{target.width} * target.height;
  return std::vector<std::uint8_t>(s.planes.begin(), s.planes.begin() + luma);
}

}  // namespace ql::capture
