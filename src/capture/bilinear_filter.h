// The steps of the fast shrink path for opaque pictures: a vertical bilinear (triangle)
// convolution widened by the scale factor, conversion of the rows to full-range YCbCr 4:2:0
// planes as JPEG stores them, then the horizontal convolution of each plane with the same
// kernel (here for shrinks of up to four taps per output, in the scaler for stronger ones).
// Doing the vertical step first shrinks the rows that the colour conversion and the horizontal
// step must touch. The pixel loops use AVX2 where the processor has it, checked at run time.
//
// Plain functions over caller-owned buffers; no state, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ql::capture {

// Fixed-point one: the weights of every output sum to this.
inline constexpr int kWeightOne = 256;

// Weights of each output index over a run of consecutive input indices, in fixed point.
struct FilterTaps {
  std::vector<std::int32_t> start;   // first input index per output
  std::vector<std::int32_t> count;   // taps per output
  std::vector<std::int16_t> weights; // `max_taps` per output, unused ones 0
  std::int32_t max_taps = 0;
};

// Triangle kernel of half-width max(1, `in` / `out`) input pixels, centred on each output
// pixel's centre; taps beyond the edges are dropped and the rest renormalised.
FilterTaps make_bilinear_taps(std::uint32_t in, std::uint32_t out);

// Vertical pass for output rows `first_row` .. `first_row` + `row_count` - 1: each is the sum
// of its weighted input rows, written to `dst` from its start (row `first_row` at `dst`).
// `row_bytes` bytes per row; `acc` is scratch space of at least `row_bytes` entries.
void filter_rows(const std::uint8_t* src, std::size_t src_pitch, std::size_t row_bytes,
                 const FilterTaps& taps, std::size_t first_row, std::size_t row_count,
                 std::uint8_t* dst, std::size_t dst_pitch, std::uint16_t* acc);

// Horizontal pass over one 8-bit plane, precomputed for a vector unit: for each pair of
// outputs, where to read and how to spread the bytes read into the taps of both.
struct ColumnPlan {
  FilterTaps taps;
  std::vector<std::int32_t> pair_start;  // first input index read for outputs 2p and 2p + 1
  std::vector<std::uint8_t> pair_shuffle;  // 16 per pair: byte picks (0x80 = zero) as 8 words
  std::vector<std::int16_t> pair_weights;  // 8 per pair: the taps of both outputs
  bool vectorised = false;  // false: this machine or filter takes the scalar loop
};

// The plan for `in` -> `out` columns with the kernel of `make_bilinear_taps`.
ColumnPlan make_column_plan(std::uint32_t in, std::uint32_t out);

// Shrinks the columns of `rows` rows of `src` (`plan`'s input width) into `dst`. Every row of
// `src` may be read up to 16 bytes past its last used byte, so the buffer holding the last row
// needs that much room after it.
void filter_columns(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t rows,
                    const ColumnPlan& plan, std::uint8_t* dst, std::size_t dst_pitch);

// Converts `width` x `rows` pixels of 4 bytes (blue, green, red, X when `bgr_first`, else red,
// green, blue, X) into full-range YCbCr 4:2:0 planes, chroma for each 2 x 2 block from the
// block's mean colour: Y is `width` x `rows`, Cb and Cr are ceil(`width` / 2) x `rows` / 2.
// `rows` must be even.
void pixels_to_ycbcr420(const std::uint8_t* src, std::size_t src_pitch, std::uint32_t width,
                        std::uint32_t rows, bool bgr_first, std::uint8_t* y, std::uint8_t* cb,
                        std::uint8_t* cr);

}  // namespace ql::capture
