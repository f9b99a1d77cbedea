#include "capture/bilinear_filter.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// AVX2 and baseline copies of the pixel loops, picked at load time. Sanitizer builds keep one
// copy: their run time is not ready when the load-time picker runs.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QL_VECTOR_CLONES
#else
#define QL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

#if defined(__x86_64__)
#define QL_AVX2 __attribute__((target("avx2")))
#endif

namespace ql::capture {
namespace {

#if defined(__x86_64__)
bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace

FilterTaps make_bilinear_taps(std::uint32_t in, std::uint32_t out, int one) {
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
      out_w[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * one));
      total += out_w[k];
      if (out_w[k] > out_w[largest]) largest = k;
    }
    out_w[largest] = static_cast<std::int16_t>(out_w[largest] + (one - total));
    taps.start[o] = static_cast<std::int32_t>(first);
    taps.count[o] = n;
  }
  return taps;
}

namespace {

// Weights are non-negative and sum to 256, so every sum fits in 16 bits; halved, it is the
// channel times 128 and fits a signed 16-bit value for the horizontal pass.
static_assert(kRowWeightOne * 255 + 1 <= 65535 && kRowWeightOne / 2 == kRowScale);

#if defined(__x86_64__)
QL_AVX2 inline __m256i widen_channels(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 32 channels per step with the sums kept in registers; returns the first channel not written.
QL_AVX2 std::size_t filter_row_avx2(const std::uint8_t* first, std::size_t src_pitch,
                                    std::size_t row_bytes, const std::int16_t* w,
                                    std::int32_t count, std::int16_t* out) {
  const __m256i one = _mm256_set1_epi16(1);
  std::size_t x = 0;
  for (; x + 32 <= row_bytes; x += 32) {
    const std::uint8_t* p = first + x;
    __m256i weight = _mm256_set1_epi16(w[0]);
    __m256i low = _mm256_mullo_epi16(widen_channels(p), weight);
    __m256i high = _mm256_mullo_epi16(widen_channels(p + 16), weight);
    for (std::int32_t k = 1; k < count; ++k) {
      p += src_pitch;
      weight = _mm256_set1_epi16(w[k]);
      low = _mm256_add_epi16(low, _mm256_mullo_epi16(widen_channels(p), weight));
      high = _mm256_add_epi16(high, _mm256_mullo_epi16(widen_channels(p + 16), weight));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_srli_epi16(_mm256_add_epi16(low, one), 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 16),
                        _mm256_srli_epi16(_mm256_add_epi16(high, one), 1));
  }
  return x;
}
#endif

}  // namespace

void filter_rows(const std::uint8_t* src, std::size_t src_pitch, std::size_t row_bytes,
                 const FilterTaps& taps, std::size_t first_row, std::size_t row_count,
                 std::int16_t* dst, std::size_t dst_pitch) {
  const std::size_t end = std::min(taps.start.size(), first_row + row_count);
  for (std::size_t y = first_row; y < end; ++y) {
    const std::int16_t* w = &taps.weights[y * taps.max_taps];
    const std::uint8_t* first = src + static_cast<std::size_t>(taps.start[y]) * src_pitch;
    std::int16_t* out = dst + (y - first_row) * dst_pitch;
    std::size_t x = 0;
#if defined(__x86_64__)
    if (has_avx2()) x = filter_row_avx2(first, src_pitch, row_bytes, w, taps.count[y], out);
#endif
    for (; x < row_bytes; ++x) {
      unsigned sum = 1;
      for (std::int32_t k = 0; k < taps.count[y]; ++k) {
        sum += static_cast<unsigned>(w[k]) * first[static_cast<std::size_t>(k) * src_pitch + x];
      }
      out[x] = static_cast<std::int16_t>(sum >> 1);
    }
  }
}

namespace {

// Channel positions are compile-time constants so the loops vectorise.
// One pair of rows from column `first_x` (even) on: luma per pixel; chroma per 2 x 2 block
// from the block's summed colours.
template <int kRed, int kBlue>
QL_VECTOR_CLONES void convert_pair_420(const std::uint8_t* __restrict p0,
                                       const std::uint8_t* __restrict p1, std::uint32_t first_x,
                                       std::uint32_t width, std::uint8_t* __restrict y0,
                                       std::uint8_t* __restrict y1, std::uint8_t* __restrict cbo,
                                       std::uint8_t* __restrict cro) {
  for (int half = 0; half < 2; ++half) {
    const std::uint8_t* __restrict p = half ? p1 : p0;
    std::uint8_t* __restrict yo = half ? y1 : y0;
    for (std::size_t x = first_x; x < width; ++x) {
      const std::int32_t r = p[x * 4 + kRed];
      const std::int32_t g = p[x * 4 + 1];
      const std::int32_t b = p[x * 4 + kBlue];
      yo[x] = static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    }
  }
  const std::size_t pairs = width / 2;
  for (std::size_t c = first_x / 2; c < pairs; ++c) {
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

#if defined(__x86_64__)

// 8 pixels as 16-bit channels: pixels 0-3 and 4-7 (two pixels in each 128-bit lane).
struct WidePixels {
  __m256i low, high;
};

QL_AVX2 inline WidePixels widen(const std::uint8_t* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return {_mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)),
          _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1))};
}

// One coefficient per channel, repeated for the four pixels of each 128-bit lane.
template <int kRed, int kBlue>
QL_AVX2 inline __m256i per_pixel(std::int16_t red, std::int16_t green, std::int16_t blue) {
  std::int16_t c[4] = {0, green, 0, 0};
  c[kRed] = red;
  c[kBlue] = blue;
  return _mm256_setr_epi16(c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3],
                           c[0], c[1], c[2], c[3]);
}

// Luma of 8 pixels (coefficients times 32768) as 32-bit values in the order 0 1 4 5 | 2 3 6 7.
QL_AVX2 inline __m256i luma_of(const WidePixels& w, __m256i coefficients) {
  const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(w.low, coefficients),
                                         _mm256_madd_epi16(w.high, coefficients));
  return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << 14)), 15);
}

// Sums of the 2 x 2 blocks of 8 columns of two rows: lane 0 blocks 0 and 2, lane 1 blocks 1, 3.
QL_AVX2 inline __m256i block_sums(const WidePixels& top, const WidePixels& bottom) {
  const __m256i low = _mm256_add_epi16(top.low, bottom.low);
  const __m256i high = _mm256_add_epi16(top.high, bottom.high);
  return _mm256_unpacklo_epi64(_mm256_add_epi16(low, _mm256_srli_si256(low, 8)),
                               _mm256_add_epi16(high, _mm256_srli_si256(high, 8)));
}

// Chroma of blocks 0 2 4 6 | 1 3 5 7 from their sums of four: shift 17, offset 128, rounded.
QL_AVX2 inline __m256i chroma_of(__m256i blocks_a, __m256i blocks_b, __m256i coefficients) {
  const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(blocks_a, coefficients),
                                         _mm256_madd_epi16(blocks_b, coefficients));
  return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32((128 << 17) + (1 << 16) - 1)),
                           17);
}

// Two vectors of 8 values in the order 0 1 4 5 | 2 3 6 7 as 16 bytes, put in order by `order`.
QL_AVX2 inline __m128i narrow(__m256i a, __m256i b, __m128i order) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_setzero_si256());
  const __m256i halves = _mm256_permute4x64_epi64(bytes, 0x08);  // qword 0 of each lane
  return _mm_shuffle_epi8(_mm256_castsi256_si128(halves), order);
}

// The same conversion, 16 pixels of both rows per step, with 15-bit coefficients in 16-bit
// multiply-adds. Returns the first column it did not convert (a multiple of 16).
template <int kRed, int kBlue>
QL_AVX2 std::uint32_t convert_pair_420_avx2(const std::uint8_t* p0, const std::uint8_t* p1,
                                            std::uint32_t width, std::uint8_t* y0, std::uint8_t* y1,
                                            std::uint8_t* cbo, std::uint8_t* cro) {
  // Y = 0.299 R + 0.587 G + 0.114 B; Cb, Cr as JPEG defines them; all times 32768.
  const __m256i luma = per_pixel<kRed, kBlue>(9798, 19235, 3735);
  const __m256i blue_diff = per_pixel<kRed, kBlue>(-5529, -10855, 16384);
  const __m256i red_diff = per_pixel<kRed, kBlue>(16384, -13720, -2664);
  const __m128i luma_order = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  // From cb 0 2 4 6, cr 0 2 4 6, cb 1 3 5 7, cr 1 3 5 7 to cb 0-7, cr 0-7.
  const __m128i chroma_order = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  std::uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const std::size_t at = std::size_t{x} * 4;
    const WidePixels a0 = widen(p0 + at), b0 = widen(p0 + at + 32);
    const WidePixels a1 = widen(p1 + at), b1 = widen(p1 + at + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x),
                     narrow(luma_of(a0, luma), luma_of(b0, luma), luma_order));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x),
                     narrow(luma_of(a1, luma), luma_of(b1, luma), luma_order));
    const __m256i blocks_a = block_sums(a0, a1), blocks_b = block_sums(b0, b1);
    const __m128i chroma = narrow(chroma_of(blocks_a, blocks_b, blue_diff),
                                  chroma_of(blocks_a, blocks_b, red_diff), chroma_order);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cbo + x / 2), chroma);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cro + x / 2), _mm_unpackhi_epi64(chroma, chroma));
  }
  return x;
}

#endif

template <int kRed, int kBlue>
void convert_rows_420(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width,
                      std::uint32_t rows, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
  const std::size_t chroma_width = (std::size_t{width} + 1) / 2;
  for (std::uint32_t row = 0; row + 1 < rows; row += 2) {
    const std::uint8_t* p0 = src + std::size_t{row} * src_pitch;
    const std::uint8_t* p1 = p0 + src_pitch;
    std::uint8_t* y0 = y + std::size_t{row} * width;
    std::uint8_t* y1 = y0 + width;
    std::uint8_t* cbo = cb + std::size_t{row / 2} * chroma_width;
    std::uint8_t* cro = cr + std::size_t{row / 2} * chroma_width;
    std::uint32_t done = 0;
#if defined(__x86_64__)
    if (has_avx2()) done = convert_pair_420_avx2<kRed, kBlue>(p0, p1, width, y0, y1, cbo, cro);
#endif
    convert_pair_420<kRed, kBlue>(p0, p1, done, width, y0, y1, cbo, cro);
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

ColumnPlan make_column_plan(std::uint32_t in, std::uint32_t out) {
  ColumnPlan plan;
  plan.taps = make_bilinear_taps(in, out, kColumnWeightOne);
  const FilterTaps& taps = plan.taps;
  std::int32_t most = 1;
  for (std::uint32_t o = 0; o < out; ++o) most = std::max(most, taps.count[o]);
  plan.groups = (most + 3) / 4;
  const std::int32_t window = plan.groups * 4;
  plan.window_start.resize(out);
  plan.group_weights.assign(std::size_t{out} * plan.groups * 16, 0);
  for (std::uint32_t o = 0; o < out; ++o) {
    // Every output reads a whole window of pixels; near the right edge the window moves left
    // so that it stays inside the row (or ends at most three pixels past a shorter one).
    const std::int32_t first =
        std::max(0, std::min(taps.start[o], static_cast<std::int32_t>(in) - window));
    plan.window_start[o] = first;
    std::int16_t* group = &plan.group_weights[std::size_t{o} * plan.groups * 16];
    for (std::int32_t k = 0; k < taps.count[o]; ++k) {
      const std::int16_t w = taps.weights[std::size_t{o} * taps.max_taps + k];
      const std::int32_t at = taps.start[o] - first + k;
      // Group at / 4; positions 0 and 1 of a group pair up in its first half, 2 and 3 in its
      // second, each pair repeated for the four channels.
      std::int16_t* half = group + (at / 4) * 16 + (at % 4 / 2) * 8;
      for (int c = 0; c < 4; ++c) half[c * 2 + at % 2] = w;
    }
  }
  return plan;
}

namespace {

constexpr int kColumnShift = 19;  // log2(kRowScale * kColumnWeightOne)
static_assert((1 << kColumnShift) == kRowScale * kColumnWeightOne);

QL_VECTOR_CLONES
void filter_columns_scalar(const std::int16_t* src, std::uint32_t first_out, const FilterTaps& taps,
                           std::uint8_t* dst) {
  for (std::size_t o = first_out; o < taps.start.size(); ++o) {
    const std::int16_t* in = src + static_cast<std::size_t>(taps.start[o]) * 4;
    const std::int16_t* w = &taps.weights[o * taps.max_taps];
    std::int32_t sum[4] = {1 << (kColumnShift - 1), 1 << (kColumnShift - 1),
                           1 << (kColumnShift - 1), 1 << (kColumnShift - 1)};
    for (std::int32_t k = 0; k < taps.count[o]; ++k) {
      for (int c = 0; c < 4; ++c) sum[c] += std::int32_t{w[k]} * in[k * 4 + c];
    }
    for (int c = 0; c < 4; ++c) {
      dst[o * 4 + c] = static_cast<std::uint8_t>(std::clamp(sum[c] >> kColumnShift, 0, 255));
    }
  }
}

#if defined(__x86_64__)
// The weighted sums of output pixel `o` over its `kGroups` groups of taps: lane 0 holds taps 0
// and 1 of every group, lane 1 taps 2 and 3, each as four channels.
template <int kGroups>
QL_AVX2 inline __m256i column_pixel(const std::int16_t* src, const std::int32_t* start,
                                    const std::int16_t* weights, std::size_t o) {
  // Pixels p0 p1 | p2 p3 as channel words to c(p0) c(p1) pairs per channel in each lane.
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 1,
                                         8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const std::int16_t* in = src + static_cast<std::size_t>(start[o]) * 4;
  const std::int16_t* w = weights + o * kGroups * 16;
  __m256i sum = _mm256_madd_epi16(
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), pairs),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
  for (int g = 1; g < kGroups; ++g) {
    const __m256i px = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + g * 16)), pairs);
    sum = _mm256_add_epi32(
        sum,
        _mm256_madd_epi16(px, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + g * 16))));
  }
  return sum;
}

// Output pixels `o` and o + 1, lane 0 the first, lane 1 the second, rounded to 8-bit range.
template <int kGroups>
QL_AVX2 inline __m256i column_pair(const std::int16_t* src, const std::int32_t* start,
                                   const std::int16_t* weights, std::size_t o) {
  const __m256i a = column_pixel<kGroups>(src, start, weights, o);
  const __m256i b = column_pixel<kGroups>(src, start, weights, o + 1);
  const __m256i both = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20),
                                        _mm256_permute2x128_si256(a, b, 0x31));
  return _mm256_srai_epi32(_mm256_add_epi32(both, _mm256_set1_epi32(1 << (kColumnShift - 1))),
                           kColumnShift);
}

// Four output pixels per step; returns the first output it did not write.
template <int kGroups>
QL_AVX2 std::uint32_t filter_columns_avx2(const std::int16_t* src, const ColumnPlan& plan,
                                          std::uint8_t* dst) {
  const auto out = static_cast<std::uint32_t>(plan.taps.start.size());
  const std::int32_t* start = plan.window_start.data();
  const std::int16_t* weights = plan.group_weights.data();
  std::uint32_t o = 0;
  for (; o + 4 <= out; o += 4) {
    // Words A C | B D, bytes A C A C | B D B D, then A C B D in the low half, reordered.
    const __m256i words = _mm256_packs_epi32(column_pair<kGroups>(src, start, weights, o),
                                             column_pair<kGroups>(src, start, weights, o + 2));
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + std::size_t{o} * 4),
                     _mm_shuffle_epi32(_mm256_castsi256_si128(bytes), 0xD8));
  }
  return o;
}

// The vector loop for the plan's number of groups, or 0 when it takes the scalar loop.
std::uint32_t filter_columns_vector(const std::int16_t* src, const ColumnPlan& plan,
                                    std::uint8_t* dst) {
  if (!has_avx2()) return 0;
  switch (plan.groups) {
    case 1:
      return filter_columns_avx2<1>(src, plan, dst);
    case 2:
      return filter_columns_avx2<2>(src, plan, dst);
    case 3:
      return filter_columns_avx2<3>(src, plan, dst);
    case 4:
      return filter_columns_avx2<4>(src, plan, dst);
    case 5:
      return filter_columns_avx2<5>(src, plan, dst);
    case 6:
      return filter_columns_avx2<6>(src, plan, dst);
    case 7:
      return filter_columns_avx2<7>(src, plan, dst);
    case 8:
      return filter_columns_avx2<8>(src, plan, dst);
    default:
      return 0;
  }
}
#endif

}  // namespace

void filter_columns(const std::int16_t* src, const ColumnPlan& plan, std::uint8_t* dst) {
  std::uint32_t done = 0;
#if defined(__x86_64__)
  done = filter_columns_vector(src, plan, dst);
#endif
  filter_columns_scalar(src, done, plan.taps, dst);
}

}  // namespace ql::capture
