#include "capture/jpeg_encoder.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "capture/bilinear_filter.h"
#include "capture/jpeg_test_util.h"

namespace ql::capture {
namespace {

using testing::decode_jpeg;
using testing::solid;

struct FitCase {
  std::uint32_t w, h, max_w, max_h, tw, th;
};

TEST(FitSize, MatchesTheFittingTable) {
  const FitCase cases[] = {
      {1920, 1080, 384, 216, 384, 216},
      {1921, 1081, 3840, 2160, 1920, 1080},
      {1280, 720, 3840, 2160, 1280, 720},
      {1000, 10, 384, 216, 384, 4},
      {5000, 3, 384, 216, 384, 2},
      {2, 2, 384, 216, 2, 2},
      {1, 1, 384, 216, 2, 2},
      {300, 200, 384, 216, 300, 200},
      {301, 201, 384, 216, 300, 200},
      {3, 3, 384, 216, 2, 2},
      // 1366 * 0.5 = 683 exactly -> odd, bit cleared; 0.5 rounds away from zero.
      {1366, 4, 683, 216, 682, 2},
      {4294967295u, 4294967295u, 3840, 2160, 2160, 2160},
  };
  for (const auto& c : cases) {
    FitSize got = fit_size(c.w, c.h, c.max_w, c.max_h);
    EXPECT_EQ(got.width, c.tw) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
    EXPECT_EQ(got.height, c.th) << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
  }
}

TEST(EncodeJpeg, OutputsHaveTheFittedSizeAndAre420) {
  const FitCase cases[] = {
      {1920, 1080, 384, 216, 384, 216},   {1921, 1081, 3840, 2160, 1920, 1080},
      {1280, 720, 3840, 2160, 1280, 720}, {1000, 10, 384, 216, 384, 4},
      {5000, 3, 384, 216, 384, 2},        {2, 2, 384, 216, 2, 2},
  };
  for (std::uint8_t quality : {70, 75, 82}) {
    for (const auto& c : cases) {
      Resizer resizer;
      auto input = solid(c.w, c.h, 40, 120, 200, 0xFF);
      auto jpeg =
          encode_jpeg(resizer, input, c.w, c.h, c.max_w, c.max_h, quality, ChannelOrder::kBgra);
      ASSERT_TRUE(jpeg) << jpeg.error().text();
      auto decoded = decode_jpeg(*jpeg);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->width, static_cast<int>(c.tw));
      EXPECT_EQ(decoded->height, static_cast<int>(c.th));
      EXPECT_EQ(decoded->subsampling, TJSAMP_420);
      // BGRA 40,120,200 is red 200, green 120, blue 40.
      EXPECT_NEAR(decoded->mean(0), 200, 6) << c.w << "x" << c.h;
      EXPECT_NEAR(decoded->mean(1), 120, 6);
      EXPECT_NEAR(decoded->mean(2), 40, 6);
    }
  }
}

TEST(EncodeJpeg, ChannelOrderIsHonoured) {
  Resizer resizer;
  auto input = solid(64, 64, 250, 10, 10, 0xFF);  // RGBA: red
  for (std::uint32_t box : {64u, 32u}) {          // direct and resized
    auto jpeg = encode_jpeg(resizer, input, 64, 64, box, box, 82, ChannelOrder::kRgba);
    ASSERT_TRUE(jpeg);
    auto d = decode_jpeg(*jpeg);
    EXPECT_GT(d->mean(0), 230);
    EXPECT_LT(d->mean(2), 30);
  }
}

TEST(EncodeJpeg, ShortInputFailsWithTheRightKind) {
  Resizer resizer;
  auto input = solid(100, 100, 1, 2, 3, 0xFF);
  input.pop_back();
  auto direct = encode_jpeg(resizer, input, 100, 100, 3840, 2160, 75, ChannelOrder::kRgba);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, JpegError::Kind::kEncoderFailed);
  auto resized = encode_jpeg(resizer, input, 100, 100, 320, 20, 75, ChannelOrder::kRgba);
  ASSERT_FALSE(resized);
  EXPECT_EQ(resized.error().kind, JpegError::Kind::kInputTooShort);
  // Sizes whose byte count does not fit in 64 bits are refused, never wrapped.
  auto huge =
      encode_jpeg(resizer, input, 4294967295u, 4294967295u, 320, 180, 75, ChannelOrder::kRgba);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, JpegError::Kind::kInputTooShort);
}

// Pixels from a screen grab carry an undefined fourth byte (often 0). Declared as such, the
// picture must keep its colours when resized instead of turning black.
TEST(EncodeJpeg, UndefinedFourthByteDoesNotDarkenResizedPictures) {
  Resizer resizer;
  auto input = solid(1920, 1080, 200, 180, 160, 0);
  auto jpeg = encode_jpeg(resizer, input, 1920, 1080, 384, 216, 70, ChannelOrder::kBgra,
                          FourthByte::kUndefined);
  ASSERT_TRUE(jpeg);
  auto d = decode_jpeg(*jpeg);
  EXPECT_NEAR(d->mean(0), 160, 6);
  EXPECT_NEAR(d->mean(2), 200, 6);
}

// With real alpha, fully transparent pixels must not bleed their colour into opaque ones.
TEST(EncodeJpeg, AlphaWeightsColoursWhileResizing) {
  const std::uint32_t w = 200, h = 200;
  std::vector<std::uint8_t> input(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &input[(std::size_t{y} * w + x) * 4];
      const bool opaque = (x + y) % 2 == 0;
      // Opaque pixels are green; transparent ones carry bright red that must not show.
      p[0] = 0;
      p[1] = opaque ? 200 : 0;
      p[2] = opaque ? 0 : 255;
      p[3] = opaque ? 255 : 0;
    }
  }
  Resizer resizer;
  auto jpeg = encode_jpeg(resizer, input, w, h, 320, 40, 82, ChannelOrder::kBgra);
  ASSERT_TRUE(jpeg);
  auto d = decode_jpeg(*jpeg);
  EXPECT_EQ(d->width, 40);
  EXPECT_LT(d->mean(0), 30);
  EXPECT_GT(d->mean(1), 170);
}

// A one-pixel checkerboard shrunk 5x must come out as even grey: a true convolution averages
// all source pixels, while sampling 2x2 pixels would pick stripes of one colour.
TEST(EncodeJpeg, ShrinkingAveragesInsteadOfSampling) {
  const std::uint32_t w = 1920, h = 1080;
  std::vector<std::uint8_t> input(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = ((x / 3 + y / 3) % 2) ? 255 : 0;
      std::uint8_t* p = &input[(std::size_t{y} * w + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 0xFF;
    }
  }
  Resizer resizer;
  auto jpeg = encode_jpeg(resizer, input, w, h, 384, 216, 82, ChannelOrder::kBgra);
  ASSERT_TRUE(jpeg);
  auto d = decode_jpeg(*jpeg);
  double worst = 0;
  for (std::size_t i = 0; i < d->rgb.size(); i += 3) {
    worst = std::max(worst, std::abs(d->rgb[i + 1] - 127.5));
  }
  EXPECT_NEAR(d->mean(1), 127.5, 8);
  EXPECT_LT(worst, 60) << "resize aliases";
}

TEST(EncodeJpeg, ResizerIsReusedAcrossSizes) {
  Resizer resizer;
  for (auto [w, h] : {std::pair{1920u, 1080u}, {800u, 600u}, {1920u, 1080u}, {640u, 480u}}) {
    auto input = solid(w, h, 10, 20, 30, 0xFF);
    auto jpeg = encode_jpeg(resizer, input, w, h, 320, 180, 75, ChannelOrder::kBgra);
    ASSERT_TRUE(jpeg);
    auto d = decode_jpeg(*jpeg);
    FitSize fit = fit_size(w, h, 320, 180);
    EXPECT_EQ(d->width, static_cast<int>(fit.width));
    EXPECT_EQ(d->height, static_cast<int>(fit.height));
  }
}

}  // namespace
}  // namespace ql::capture

namespace ql::capture {
namespace {

TEST(EncodeJpeg, QualityNinetyAndAboveKeepsFullChroma) {
  Resizer resizer;
  auto input = testing::solid(640, 480, 40, 120, 200, 0xFF);
  for (std::uint32_t box : {640u, 320u}) {
    auto jpeg = encode_jpeg(resizer, input, 640, 480, box, box, 90, ChannelOrder::kBgra);
    ASSERT_TRUE(jpeg);
    auto d = testing::decode_jpeg(*jpeg);
    EXPECT_EQ(d->subsampling, TJSAMP_444);
    EXPECT_NEAR(d->mean(0), 200, 4);
  }
}

}  // namespace
}  // namespace ql::capture

namespace ql::capture {
namespace {

// The fast path for opaque frames (rows first, then YCbCr, then columns) must give the same
// picture as resizing the pixels themselves, for both channel orders, an odd width, and a
// strong shrink as well as a mild one (which take different column passes).
TEST(EncodeJpeg, FastShrinkMatchesThePixelResize) {
  for (auto order : {ChannelOrder::kBgra, ChannelOrder::kRgba}) {
    for (const auto [tw, th] : {std::pair<std::uint32_t, std::uint32_t>{640, 360}, {1280, 720}}) {
      const std::uint32_t w = 1921, h = 1080;
      std::vector<std::uint8_t> input(std::size_t{w} * h * 4);
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          std::uint8_t* p = &input[(std::size_t{y} * w + x) * 4];
          p[0] = static_cast<std::uint8_t>(x * 255 / w);
          p[1] = static_cast<std::uint8_t>(y * 255 / h);
          p[2] = static_cast<std::uint8_t>(((x / 40) % 2) ? 220 : 30);
          p[3] = 0x11;  // undefined
        }
      }
      Resizer resizer;
      auto jpeg = encode_jpeg(resizer, input, w, h, tw, th, 82, order, FourthByte::kUndefined);
      ASSERT_TRUE(jpeg);
      auto decoded = testing::decode_jpeg(*jpeg);
      ASSERT_TRUE(decoded);
      ASSERT_EQ(decoded->width, tw);
      ASSERT_EQ(decoded->height, th);
      auto reference = resize_pixels(resizer, input, w, h, {tw, th}, order, FourthByte::kUndefined);
      ASSERT_TRUE(reference);
      const int red = order == ChannelOrder::kBgra ? 2 : 0;
      auto psnr_against_reference = [&](const testing::Decoded& d) {
        double squared = 0;
        for (std::size_t i = 0; i < std::size_t{tw} * th; ++i) {
          const int ref[3] = {(*reference)[i * 4 + red], (*reference)[i * 4 + 1],
                              (*reference)[i * 4 + 2 - red]};
          for (int c = 0; c < 3; ++c) {
            const double diff = d.rgb[i * 3 + c] - ref[c];
            squared += diff * diff;
          }
        }
        return 10 * std::log10(255.0 * 255.0 / (squared / (double(tw) * th * 3)));
      };
      // What the JPEG step alone loses on the reference picture.
      auto baseline =
          encode_jpeg(resizer, *reference, tw, th, tw, th, 82, order, FourthByte::kUndefined);
      ASSERT_TRUE(baseline);
      const double jpeg_only = psnr_against_reference(*testing::decode_jpeg(*baseline));
      const double psnr = psnr_against_reference(*decoded);
      // A mild shrink keeps more sharp colour edges, where chroma made before the column pass
      // differs more from the encoder's own subsampling of the resized pixels.
      const double allowed_loss = tw == 640 ? 1.0 : 2.0;
      EXPECT_GT(psnr, jpeg_only - allowed_loss)
          << "channel order " << static_cast<int>(order) << ", width " << tw;
      EXPECT_GT(psnr, 25);
    }
  }
}

// The row pair conversion works in wide steps with a per-pixel tail: every width around the
// step size, both channel orders and saturated colours must match JPEG's YCbCr within one step.
TEST(PixelsToYcbcr420, MatchesTheExactFormulaForEveryWidthAndOrder) {
  std::mt19937 random(11);
  for (bool bgr_first : {true, false}) {
    for (std::uint32_t width = 1; width <= 50; ++width) {
      const std::uint32_t rows = 4;
      std::vector<std::uint8_t> pixels(std::size_t{width} * rows * 4);
      for (auto& byte : pixels) {
        const unsigned pick = random() % 4;
        byte = pick == 0 ? 0 : pick == 1 ? 255 : static_cast<std::uint8_t>(random());
      }
      const std::size_t chroma_width = (width + 1) / 2;
      std::vector<std::uint8_t> y(std::size_t{width} * rows), cb(chroma_width * rows / 2),
          cr(chroma_width * rows / 2);
      pixels_to_ycbcr420(pixels.data(), std::size_t{width} * 4, width, rows, bgr_first, y.data(),
                         cb.data(), cr.data());
      auto rgb = [&](std::uint32_t x, std::uint32_t row, int c) {
        const std::uint8_t* p = &pixels[(std::size_t{row} * width + x) * 4];
        const int red = bgr_first ? 2 : 0;
        return double(c == 0 ? p[red] : c == 1 ? p[1] : p[2 - red]);
      };
      for (std::uint32_t row = 0; row < rows; ++row) {
        for (std::uint32_t x = 0; x < width; ++x) {
          const double exact =
              0.299 * rgb(x, row, 0) + 0.587 * rgb(x, row, 1) + 0.114 * rgb(x, row, 2);
          ASSERT_NEAR(y[row * width + x], exact, 1.0) << width << " " << x << " " << row;
        }
      }
      for (std::uint32_t row = 0; row < rows / 2; ++row) {
        for (std::uint32_t c = 0; c < chroma_width; ++c) {
          double mean[3] = {0, 0, 0};
          for (int k = 0; k < 3; ++k) {
            const std::uint32_t x1 = std::min(2 * c + 1, width - 1);
            mean[k] = (rgb(2 * c, 2 * row, k) + rgb(x1, 2 * row, k) + rgb(2 * c, 2 * row + 1, k) +
                       rgb(x1, 2 * row + 1, k)) /
                      4;
          }
          const double exact_cb = 128 - 0.168736 * mean[0] - 0.331264 * mean[1] + 0.5 * mean[2];
          const double exact_cr = 128 + 0.5 * mean[0] - 0.418688 * mean[1] - 0.081312 * mean[2];
          ASSERT_NEAR(cb[row * chroma_width + c], std::clamp(exact_cb, 0.0, 255.0), 1.0)
              << width << " " << c;
          ASSERT_NEAR(cr[row * chroma_width + c], std::clamp(exact_cr, 0.0, 255.0), 1.0)
              << width << " " << c;
        }
      }
    }
  }
}

// The column pass works on groups of four taps in wide steps with a per-output tail; every
// output channel must equal the plain weighted sum of its taps, rounded once, for shrinks of
// every strength it takes and for channel values up to the largest the row pass gives.
TEST(FilterColumns, EveryOutputIsTheWeightedSumOfItsTaps) {
  struct Case {
    std::uint32_t in, out;
  };
  const Case cases[] = {{1920, 1280}, {960, 640},  {1921, 1920}, {37, 25}, {100, 66},
                        {50, 50},     {1000, 386}, {193, 97},    {64, 2},  {3000, 386},
                        {3, 2},       {5000, 384}, {2, 2},       {1, 2}};
  std::mt19937 random(5);
  for (const auto& c : cases) {
    const ColumnPlan plan = make_column_plan(c.in, c.out);
    std::vector<std::int16_t> src((c.in + kColumnPadPixels) * 4);
    for (auto& value : src) {
      value = static_cast<std::int16_t>(random() % 4 == 0 ? 255 * kRowScale
                                                          : random() % (255 * kRowScale + 1));
    }
    std::vector<std::uint8_t> dst(std::size_t{c.out} * 4);
    filter_columns(src.data(), plan, dst.data());
    for (std::uint32_t o = 0; o < c.out; ++o) {
      for (int ch = 0; ch < 4; ++ch) {
        std::int64_t sum = 0;
        for (std::int32_t k = 0; k < plan.taps.count[o]; ++k) {
          sum += std::int64_t{plan.taps.weights[std::size_t{o} * plan.taps.max_taps + k]} *
                 src[(std::size_t(plan.taps.start[o]) + k) * 4 + ch];
        }
        const std::int64_t one = std::int64_t{kRowScale} * kColumnWeightOne;
        ASSERT_EQ(dst[std::size_t{o} * 4 + ch], (sum + one / 2) / one)
            << c.in << "->" << c.out << " output " << o << " channel " << ch;
      }
    }
  }
}

}  // namespace
}  // namespace ql::capture
