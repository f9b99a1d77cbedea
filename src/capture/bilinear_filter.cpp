#include "capture/bilinear_filter.h"

#include <algorithm>
#include <cmath>

// AVX2 and baseline copies of the pixel loops, picked at load time. Sanitizer builds keep one
// copy: their run time is not ready when the load-time picker runs.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QL_VECTOR_CLONES
#else
#define QL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace ql::capture {

FilterTaps make_bilinear_taps(std::uint32_t in, std::uint32_t out) {
  FilterTaps taps;
  const double scale = static_cast<double>(in) / out;
  const double radius = std::max(1.0, scale);
  taps.max_taps = static_cast<std::int32_t>(std::ceil(radius * 2)) + 1;
  taps.start.resize(out);
  taps.count.resize(out);
  taps.weights.assign(static_cast<std::size_t>(out) * taps.max_taps, 0);
  std::vector<double> w(taps.max_taps);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    std::int64_t first = static_cast<std::int64_t>(std::floor(centre - radius)) + 1;
    std::int64_t last = static_cast<std::int64_t>(std::ceil(centre + radius)) - 1;
    first = std::max<std::int64_t>(first, 0);
    last = std::min<std::int64_t>(last, static_cast<std::int64_t>(in) - 1);
    if (last < first) first = last = std::clamp<std::int64_t>(std::llround(centre), 0, in - 1);
    const int n = static_cast<int>(std::min<std::int64_t>(last - first + 1, taps.max_taps));
    double sum = 0;
    for (int k = 0; k < n; ++k) {
      w[k] = std::max(0.0, 1.0 - std::abs(first + k - centre) / radius);
      sum += w[k];
    }
    if (sum <= 0) {
      w[0] = 1;
      sum = 1;
    }
    // Fixed point with the rounding error put on the largest tap, so every row sums to one.
    int total = 0, largest = 0;
    std::int16_t* out_w = &taps.weights[static_cast<std::size_t>(o) * taps.max_taps];
    for (int k = 0; k < n; ++k) {
      out_w[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * kWeightOne));
      total += out_w[k];
      if (out_w[k] > out_w[largest]) largest = k;
    }
    out_w[largest] = static_cast<std::int16_t>(out_w[largest] + (kWeightOne - total));
    taps.start[o] = static_cast<std::int32_t>(first);
    taps.count[o] = n;
  }
  return taps;
}

QL_VECTOR_CLONES
void filter_rows(const std::uint8_t* src, std::size_t src_pitch, std::size_t row_bytes,
                 const FilterTaps& taps, std::size_t first_row, std::size_t row_count,
                 std::uint8_t* dst, std::size_t dst_pitch, std::uint16_t* __restrict acc) {
  // Weights are non-negative and sum to 256, so every sum fits in 16 bits.
  const std::size_t end = std::min(taps.start.size(), first_row + row_count);
  for (std::size_t y = first_row; y < end; ++y) {
    const std::int16_t* w = &taps.weights[y * taps.max_taps];
    const std::uint8_t* __restrict first = src + static_cast<std::size_t>(taps.start[y]) * src_pitch;
    const auto w0 = static_cast<std::uint16_t>(w[0]);
    for (std::size_t x = 0; x < row_bytes; ++x) acc[x] = static_cast<std::uint16_t>(w0 * first[x]);
    for (std::int32_t k = 1; k < taps.count[y]; ++k) {
      const std::uint8_t* __restrict row = first + static_cast<std::size_t>(k) * src_pitch;
      const auto wk = static_cast<std::uint16_t>(w[k]);
      for (std::size_t x = 0; x < row_bytes; ++x) {
        acc[x] = static_cast<std::uint16_t>(acc[x] + wk * row[x]);
      }
    }
    std::uint8_t* __restrict out = dst + (y - first_row) * dst_pitch;
    for (std::size_t x = 0; x < row_bytes; ++x) {
      out[x] = static_cast<std::uint8_t>((acc[x] + 128u) >> 8);
    }
  }
}

namespace {

// Channel positions are compile-time constants so the loops vectorise.
// Luma per pixel; chroma per 2 x 2 block from the block's summed colours (`rows` is even).
template <int kRed, int kBlue>
QL_VECTOR_CLONES
void convert_rows_420(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width,
                      std::uint32_t rows, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
  const std::size_t chroma_width = (std::size_t{width} + 1) / 2;
  const std::size_t pairs = width / 2;
  for (std::uint32_t row = 0; row + 1 < rows; row += 2) {
    const std::uint8_t* __restrict p0 = src + std::size_t{row} * src_pitch;
    const std::uint8_t* __restrict p1 = p0 + src_pitch;
    for (int half = 0; half < 2; ++half) {
      const std::uint8_t* __restrict p = half ? p1 : p0;
      std::uint8_t* __restrict yo = y + (std::size_t{row} + half) * width;
      for (std::size_t x = 0; x < width; ++x) {
        const std::int32_t r = p[x * 4 + kRed];
        const std::int32_t g = p[x * 4 + 1];
        const std::int32_t b = p[x * 4 + kBlue];
        yo[x] = static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
      }
    }
    std::uint8_t* __restrict cbo = cb + std::size_t{row / 2} * chroma_width;
    std::uint8_t* __restrict cro = cr + std::size_t{row / 2} * chroma_width;
    for (std::size_t c = 0; c < pairs; ++c) {
      const std::size_t i = c * 8;
      const std::int32_t r = p0[i + kRed] + p0[i + 4 + kRed] + p1[i + kRed] + p1[i + 4 + kRed];
      const std::int32_t g = p0[i + 1] + p0[i + 5] + p1[i + 1] + p1[i + 5];
      const std::int32_t b = p0[i + kBlue] + p0[i + 4 + kBlue] + p1[i + kBlue] + p1[i + 4 + kBlue];
      // Sums of four: the same coefficients with two more bits of shift.
      cbo[c] = static_cast<std::uint8_t>((-11059 * r - 21709 * g + 32768 * b + 33685503) >> 18);
      cro[c] = static_cast<std::uint8_t>((32768 * r - 27439 * g - 5329 * b + 33685503) >> 18);
    }
    if (width % 2 == 1) {
      const std::size_t i = std::size_t{width - 1} * 4;
      const std::int32_t r = 2 * (p0[i + kRed] + p1[i + kRed]);
      const std::int32_t g = 2 * (p0[i + 1] + p1[i + 1]);
      const std::int32_t b = 2 * (p0[i + kBlue] + p1[i + kBlue]);
      cbo[pairs] = static_cast<std::uint8_t>((-11059 * r - 21709 * g + 32768 * b + 33685503) >> 18);
      cro[pairs] = static_cast<std::uint8_t>((32768 * r - 27439 * g - 5329 * b + 33685503) >> 18);
    }
  }
}

}  // namespace

void pixels_to_ycbcr420(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width,
                        std::uint32_t rows, bool bgr_first, std::uint8_t* y, std::uint8_t* cb,
                        std::uint8_t* cr) {
  if (bgr_first) {
    convert_rows_420<2, 0>(src, src_pitch, width, rows, y, cb, cr);
  } else {
    convert_rows_420<0, 2>(src, src_pitch, width, rows, y, cb, cr);
  }
}

}  // namespace ql::capture
