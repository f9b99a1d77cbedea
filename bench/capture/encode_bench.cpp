// Cost of fitting and encoding one frame, as the session and thumbnail paths use it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "capture/jpeg_encoder.h"

namespace {

// A screen-like picture: light background with dark glyph-sized specks in text rows.
std::vector<std::uint8_t> text_like_picture(std::uint32_t w, std::uint32_t h) {
  // Four bytes per pixel, all set to 0xF0 at first, so the background is light gray; the fourth
  // byte keeps 0xF0 as well, which the encoder is told to ignore (FourthByte::kUndefined).
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4, 0xF0);
  std::mt19937 random(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows with y % 16 from 12 to 15 stay blank, so each 16-row band holds 12 rows of specks and
    // then 4 rows of spacing.
    if (y % 16 > 11) continue;  // line spacing
    for (std::uint32_t x = 0; x < w; ++x) {
      // About one pixel in three becomes a gray speck from 0 to 79, the same in all three
      // channels; the fixed seed 7 makes every run draw the same picture.
      if (random() % 3 == 0) {
        std::uint8_t* p = &out[(std::size_t{y} * w + x) * 4];
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(random() % 80);
      }
    }
  }
  return out;
}

void encode(benchmark::State& state, std::uint32_t max_w, std::uint32_t max_h,
            std::uint8_t quality) {
  // The picture is built once, outside the timed loop, and the same Resizer is reused in each
  // iteration.
  const auto picture = text_like_picture(1920, 1080);
  ql::capture::Resizer resizer;
  for (auto _ : state) {
    auto jpeg = ql::capture::encode_jpeg(resizer, picture, 1920, 1080, max_w, max_h, quality,
                                         ql::capture::ChannelOrder::kBgra,
                                         ql::capture::FourthByte::kUndefined);
    benchmark::DoNotOptimize(jpeg);
  }
}

void BM_EncodeSessionFrame1080To720Q75(benchmark::State& state) { encode(state, 1280, 720, 75); }
void BM_EncodeThumbnail1080To384x216Q70(benchmark::State& state) { encode(state, 384, 216, 70); }

BENCHMARK(BM_EncodeSessionFrame1080To720Q75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeThumbnail1080To384x216Q70)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
