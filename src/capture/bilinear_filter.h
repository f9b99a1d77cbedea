// The steps of the resize: a vertical bilinear (triangle) convolution widened by the scale
// factor into rows of 15-bit channels, the horizontal convolution with the same kernel back to
// 8-bit pixels, and the conversion of the resized rows to full-range YCbCr 4:2:0 planes as JPEG
// stores them. Resizing first and subsampling the chroma of the resized picture is what an
// exact "resize, then encode" gives; the vertical step comes first because it shrinks the rows
// that the horizontal step must touch, and the 15-bit rows between the two keep the picture
// from being rounded twice. The pixel loops use AVX2 where the processor has it, checked at run
// time.
//
// Plain functions over caller-owned buffers; no state, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ql::capture {

// Fixed-point one of the vertical weights: 8-bit channels times weights summing to this fit in
// 16 bits.
inline constexpr int kRowWeightOne = 256;
// Fixed-point one of the horizontal weights.
inline constexpr int kColumnWeightOne = 4096;
// The 15-bit rows hold each channel times this.
inline constexpr int kRowScale = 128;

// Weights of each output index over a run of consecutive input indices, in fixed point.
struct FilterTaps {
  std::vector<std::int32_t> start;    // first input index per output
  std::vector<std::int32_t> count;    // taps per output
  std::vector<std::int16_t> weights;  // `max_taps` per output, unused ones 0
  std::int32_t max_taps = 0;
};

// Triangle kernel of half-width max(1, `in` / `out`) input pixels, centred on each output
// pixel's centre; taps beyond the edges are dropped and the rest renormalised. The weights of
// every output sum to `one`.
FilterTaps make_bilinear_taps(std::uint32_t in, std::uint32_t out, int one);

// Vertical pass over 8-bit channels for output rows `first_row` .. `first_row` + `row_count` -
// 1: each is the weighted sum of its input rows (taps made with `kRowWeightOne`), written as
// channel x `kRowScale` to `dst`, row `first_row` at `dst`, `dst_pitch` values apart.
// `row_bytes` channels per row.
void filter_rows(const std::uint8_t* src, std::size_t src_pitch, std::size_t row_bytes,
                 const FilterTaps& taps, std::size_t first_row, std::size_t row_count,
                 std::int16_t* dst, std::size_t dst_pitch);

// Horizontal pass over rows of 4-channel pixels, precomputed: the taps of every output in
// groups of four input pixels, with the weights of each group laid out for the vector unit.
struct ColumnPlan {
  FilterTaps taps;                          // made with `kColumnWeightOne`
  std::int32_t groups = 0;                  // groups of four pixels read per output
  std::vector<std::int32_t> window_start;   // first pixel read per output
  std::vector<std::int16_t> group_weights;  // 16 per group: pixels 0 1, then 2 3, per channel
};

// The plan for `in` -> `out` pixels with the kernel of `make_bilinear_taps`.
ColumnPlan make_column_plan(std::uint32_t in, std::uint32_t out);

// Pixels read past the last input pixel of a row: a row handed to `filter_columns` needs this
// many readable pixels after it (their values do not matter).
inline constexpr std::size_t kColumnPadPixels = 4;

// Resizes one row of 4-channel 15-bit pixels (the output of `filter_rows`, the plan's input
// width) to 8-bit pixels in `dst` (the plan's output width, 4 bytes each).
void filter_columns(const std::int16_t* src, const ColumnPlan& plan, std::uint8_t* dst);

// Converts `width` x `rows` pixels of 4 bytes (blue, green, red, X when `bgr_first`, else red,
// green, blue, X) into full-range YCbCr 4:2:0 planes, chroma for each 2 x 2 block from the
// block's mean colour: Y is `width` x `rows`, Cb and Cr are ceil(`width` / 2) x `rows` / 2.
// `rows` must be even.
void pixels_to_ycbcr420(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width,
                        std::uint32_t rows, bool bgr_first, std::uint8_t* y, std::uint8_t* cb,
                        std::uint8_t* cr);

}  // namespace ql::capture
