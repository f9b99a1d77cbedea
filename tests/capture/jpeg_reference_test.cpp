// The encoder's colour against an independent exact reference: a plain floating-point
// triangle-kernel resize written here, then libjpeg-turbo's own encoder on that exact resize at
// the same quality. Our output may lose no more than a reference encoder does, in luma and in
// chroma separately, and must keep the picture's mean levels.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "capture/jpeg_encoder.h"

namespace ql::capture {
namespace {

// A test picture: 8-bit RGB, 3 bytes per pixel.
struct SourcePicture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // Row-major lookup returning channel c (0 red, 1 green, 2 blue) as a double, with no bounds
  // check; the index is built in std::size_t so a large width times height cannot overflow 32-bit
  // arithmetic.
  double at(std::uint32_t x, std::uint32_t y, int c) const {
    return rgb[(std::size_t{y} * width + x) * 3 + c];
  }
};

// An RGB picture in floating point, 3 values per pixel.
struct FloatPicture {
  std::uint32_t width = 0, height = 0;
  std::vector<double> rgb;
  double at(std::uint32_t x, std::uint32_t y, int c) const {
    return rgb[(std::size_t{y} * width + x) * 3 + c];
  }
};

// Triangle kernel of half-width max(1, in / out) source pixels around each output pixel's
// centre; taps outside the picture are dropped and the rest renormalised.
std::vector<std::vector<std::pair<std::uint32_t, double>>> triangle_weights(std::uint32_t in,
                                                                            std::uint32_t out) {
  // Output pixel o covers source span [o*scale, (o+1)*scale), so its centre in source pixel
  // coordinates is (o + 0.5) * scale - 0.5. For example, 1920 to 1280 gives scale 1.5; output 0 is
  // centred at 0.25, taps 0 and 1 weigh 0.833 and 0.5, and they normalise to 0.625 and 0.375.
  const double scale = double(in) / out;
  // A radius of at least one pixel makes an enlargement (scale below 1) blend the two nearest
  // source pixels like bilinear interpolation, instead of a kernel narrower than the pixel grid.
  const double radius = std::max(1.0, scale);
  std::vector<std::vector<std::pair<std::uint32_t, double>>> all(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale - 0.5;
    double sum = 0;
    // The range is widened to whole pixels on both sides, and the weight test below drops any tap
    // at or beyond the radius.
    for (std::int64_t i = std::int64_t(std::floor(centre - radius));
         i <= std::int64_t(std::ceil(centre + radius)); ++i) {
      if (i < 0 || i >= std::int64_t(in)) continue;
      const double w = 1.0 - std::abs(double(i) - centre) / radius;
      if (w <= 0) continue;
      all[o].push_back({std::uint32_t(i), w});
      sum += w;
    }
    // Guard: if every tap was dropped, the nearest source pixel, clamped into the picture, gets
    // the full weight, so every output still has weights that sum to one.
    if (all[o].empty()) {
      all[o].push_back(
          {std::uint32_t(std::clamp<std::int64_t>(std::llround(centre), 0, in - 1)), 1.0});
      sum = 1;
    }
    // Renormalising after taps outside the picture were dropped keeps the border pixels from
    // darkening towards zero.
    for (auto& [i, w] : all[o]) w /= sum;
  }
  return all;
}

// Separable resize in doubles: columns first into a tw by in.height intermediate, then rows.
// Nothing is rounded between the passes. Weights are positive and sum to one, so values stay
// within 0..255.
FloatPicture exact_resize(const SourcePicture& in, std::uint32_t tw, std::uint32_t th) {
  const auto columns = triangle_weights(in.width, tw);
  const auto rows = triangle_weights(in.height, th);
  // Aggregate order is width, height, rgb, so the intermediate keeps every source row at the
  // target width.
  FloatPicture wide{tw, in.height, std::vector<double>(std::size_t{tw} * in.height * 3)};
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (auto [i, w] : columns[x]) v += w * in.at(i, y, c);
        wide.rgb[(std::size_t{y} * tw + x) * 3 + c] = v;
      }
    }
  }
  FloatPicture out{tw, th, std::vector<double>(std::size_t{tw} * th * 3)};
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (auto [i, w] : rows[y]) v += w * wide.at(x, i, c);
        out.rgb[(std::size_t{y} * tw + x) * 3 + c] = v;
      }
    }
  }
  return out;
}

// Full-range YCbCr as JPEG defines it, chroma averaged over each 2 x 2 block (the picture's
// sides are even): what an exact 4:2:0 encoding of the picture holds.
struct Planes {
  std::vector<double> y, cb, cr;
};

// Relies on even sides: cw and ch truncate, and each pixel adds a quarter of its Cb and Cr into
// the 2 x 2 block at (x/2, y/2). Luma is kept per pixel.
Planes planes_of(const FloatPicture& p) {
  Planes out;
  out.y.resize(std::size_t{p.width} * p.height);
  const std::uint32_t cw = p.width / 2, ch = p.height / 2;
  out.cb.assign(std::size_t{cw} * ch, 0);
  out.cr.assign(std::size_t{cw} * ch, 0);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const double r = p.at(x, y, 0), g = p.at(x, y, 1), b = p.at(x, y, 2);
      out.y[std::size_t{y} * p.width + x] = 0.299 * r + 0.587 * g + 0.114 * b;
      const std::size_t c = std::size_t{y / 2} * cw + x / 2;
      // These are the full-precision JFIF coefficients, finer than the rounded ones the unit test
      // in the encoder test uses.
      out.cb[c] += (128 - 0.168735892 * r - 0.331264108 * g + 0.5 * b) / 4;
      out.cr[c] += (128 + 0.5 * r - 0.418687589 * g - 0.081312411 * b) / 4;
    }
  }
  return out;
}

// The JPEG's own planes, as a decoder reads them before upsampling and colour conversion.
Planes decode_planes(const std::vector<std::uint8_t>& jpeg, std::uint32_t w, std::uint32_t h) {
  // Returns empty planes if the header fails to parse, the size differs from w by h, the
  // subsampling is not 4:2:0, or plane decoding fails. The caller's ASSERT_FALSE on y catches all
  // of these. The handle is destroyed on every path.
  tjhandle d = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  Planes out;
  if (tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                          &colorspace) == 0 &&
      width == int(w) && height == int(h) && subsampling == TJSAMP_420) {
    std::vector<std::uint8_t> y(std::size_t{w} * h), cb(std::size_t{w / 2} * (h / 2)),
        cr(cb.size());
    unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
    // Strides are in bytes per row: full width for Y and half width for the two 4:2:0 chroma
    // planes, matching the buffers above.
    int strides[3] = {int(w), int(w / 2), int(w / 2)};
    if (tjDecompressToYUVPlanes(d, jpeg.data(), jpeg.size(), planes, width, strides, height, 0) ==
        0) {
      out.y.assign(y.begin(), y.end());
      out.cb.assign(cb.begin(), cb.end());
      out.cr.assign(cr.begin(), cr.end());
    }
  }
  tjDestroy(d);
  return out;
}

// Pools the squared error of all planes given, so Cb and Cr together give one chroma figure. The
// exact value is clamped to 0..255 because a decoded byte cannot go outside that range. For
// example, an error of 1 on every value gives 10*log10(65025), about 48.1 dB. A perfect match
// returns 99 instead of dividing by zero.
double psnr(const std::vector<const std::vector<double>*>& exact,
            const std::vector<const std::vector<double>*>& got) {
  double squared = 0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < exact.size(); ++k) {
    for (std::size_t i = 0; i < exact[k]->size(); ++i) {
      const double d = std::clamp((*exact[k])[i], 0.0, 255.0) - (*got[k])[i];
      squared += d * d;
      ++n;
    }
  }
  return squared == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / squared);
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / v.size();
}

// The generator is held as a function so each large source picture is built only when its fixture
// runs, not all at once when the list is made.
struct Fixture {
  std::string name;
  std::function<SourcePicture()> picture;  // made when its turn comes
  std::uint32_t max_w, max_h;
  std::uint8_t quality;
};

// colour maps (x, y) to a tuple of three doubles. Each is rounded and clamped to a byte, so
// out-of-range formulas such as the zone plate's extremes saturate instead of wrapping.
SourcePicture make(std::uint32_t w, std::uint32_t h, auto&& colour) {
  SourcePicture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto [r, g, b] = colour(x, y);
      std::uint8_t* px = &p.rgb[(std::size_t{y} * w + x) * 3];
      px[0] = static_cast<std::uint8_t>(std::clamp(std::round(r), 0.0, 255.0));
      px[1] = static_cast<std::uint8_t>(std::clamp(std::round(g), 0.0, 255.0));
      px[2] = static_cast<std::uint8_t>(std::clamp(std::round(b), 0.0, 255.0));
    }
  }
  return p;
}

// Dark and coloured one-pixel strokes in text lines on a light page, like an editor.
SourcePicture text_page(std::uint32_t w, std::uint32_t h) {
  // A fixed seed makes the page identical on every run, so printed figures can be compared between
  // runs.
  std::mt19937 random(3);
  std::vector<std::uint8_t> ink(std::size_t{w} * h, 0);
  const std::uint8_t kinds[] = {1, 1, 1, 2, 3};  // black, red, blue
  // Text lines are 16 pixels tall and character cells 8 pixels wide. Each glyph occupies a 6 x 11
  // box (rows 2 to 12 of its line), and six shape bits choose which one-pixel strokes it draws.
  for (std::uint32_t line = 0; line + 16 <= h; line += 16) {
    for (std::uint32_t x = 8; x + 8 <= w; x += 8) {
      if (random() % 7 == 0) continue;  // a space
      // kinds holds black three times out of five, so roughly three glyphs in five are black and
      // one each is red or blue.
      const std::uint8_t kind = kinds[random() % 5];
      const unsigned shape = random();
      for (std::uint32_t dy = 2; dy < 13; ++dy) {
        for (std::uint32_t dx = 0; dx < 6; ++dx) {
          const bool stroke = (dx == 0 && (shape & 1)) || (dx == 5 && (shape & 2)) ||
                              (dy == 2 && (shape & 4)) || (dy == 7 && (shape & 8)) ||
                              (dy == 12 && (shape & 16)) || (dx == 2 && (shape & 32));
          if (stroke) ink[std::size_t{line + dy} * w + x + dx] = kind;
        }
      }
    }
  }
  return make(w, h, [&](std::uint32_t x, std::uint32_t y) {
    switch (ink[std::size_t{y} * w + x]) {
      case 1:
        return std::tuple{20.0, 20.0, 24.0};
      case 2:
        return std::tuple{200.0, 30.0, 30.0};
      case 3:
        return std::tuple{20.0, 60.0, 210.0};
      default:
        return std::tuple{250.0, 250.0, 245.0};
    }
  });
}

// Rings whose frequency rises towards the edges, in a different phase per channel.
SourcePicture zone_plate(std::uint32_t w, std::uint32_t h) {
  return make(w, h, [&](std::uint32_t x, std::uint32_t y) {
    const double dx = double(x) - w / 2.0, dy = double(y) - h / 2.0;
    // Phase grows with the squared distance from the centre, so the ring frequency rises linearly
    // outwards. Dividing by 2w keeps the pattern's scale tied to the width.
    const double phase = (dx * dx + dy * dy) * 3.14159265 / (2.0 * w);
    return std::tuple{127.5 + 127.5 * std::cos(phase), 127.5 + 127.5 * std::cos(phase * 1.3),
                      127.5 + 127.5 * std::cos(phase * 0.7 + 1)};
  });
}

// Eight saturated bars over a grey ramp.
SourcePicture colour_bars(std::uint32_t w, std::uint32_t h) {
  return make(w, h, [&](std::uint32_t x, std::uint32_t y) {
    if (y >= h * 3 / 4) {
      const double v = 255.0 * x / (w - 1);
      return std::tuple{v, v, v};
    }
    // x * 8 / w maps every column of width w to a bar index from 0 to 7.
    const unsigned bar = x * 8 / w;
    static const double kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                       {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                       {16, 16, 235},   {16, 16, 16}};
    return std::tuple{kBars[bar][0], kBars[bar][1], kBars[bar][2]};
  });
}

// A horizontal red ramp with a vertical green ramp: one-pixel-wide and thin pictures.
SourcePicture ramps(std::uint32_t w, std::uint32_t h) {
  return make(w, h, [&](std::uint32_t x, std::uint32_t y) {
    // A one-pixel side would divide by zero in the ramp, so that channel takes a fixed value
    // instead.
    return std::tuple{w > 1 ? 255.0 * x / (w - 1) : 200.0, h > 1 ? 255.0 * y / (h - 1) : 60.0,
                      100.0};
  });
}

std::vector<std::uint8_t> to_bytes(const SourcePicture& p, ChannelOrder order) {
  std::vector<std::uint8_t> out(std::size_t{p.width} * p.height * 4);
  // For BGRA red goes to byte 2 and blue to byte 0. For RGBA the reverse, since blue is always
  // written at 2 - red.
  const int red = order == ChannelOrder::kBgra ? 2 : 0;
  for (std::size_t i = 0; i < std::size_t{p.width} * p.height; ++i) {
    out[i * 4 + red] = p.rgb[i * 3];
    out[i * 4 + 1] = p.rgb[i * 3 + 1];
    out[i * 4 + 2 - red] = p.rgb[i * 3 + 2];
    // A nonzero filler keeps the encoder honest: under FourthByte::kUndefined this byte must not
    // affect the colours.
    out[i * 4 + 3] = 0x5A;  // undefined, as screen grabs leave it
  }
  return out;
}

// Rounds the exact resize to bytes and compresses it with libjpeg-turbo at 4:2:0 and the fixture's
// quality. Pitch 0 means rows are tightly packed. Returns an empty vector if compression fails,
// which decode_planes then turns into empty planes.
std::vector<std::uint8_t> reference_jpeg(const FloatPicture& exact, std::uint8_t quality) {
  std::vector<std::uint8_t> rgb(exact.rgb.size());
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    rgb[i] = std::uint8_t(std::clamp(std::lround(exact.rgb[i]), 0L, 255L));
  }
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(c, rgb.data(), int(exact.width), 0, int(exact.height), TJPF_RGB, &out,
                             &size, TJSAMP_420, quality, 0);
  std::vector<std::uint8_t> jpeg;
  if (rc == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(c);
  return jpeg;
}

TEST(EncodeJpegColour, LosesNoMoreThanAReferenceEncoderOnTheExactResize) {
  const std::vector<Fixture> fixtures = {
      {"text 1920x1080 -> 1280x720", [] { return text_page(1920, 1080); }, 1280, 720, 75},
      {"text 1920x1080 -> thumbnail", [] { return text_page(1920, 1080); }, 384, 216, 70},
      {"zone plate 1920x1080 -> 1280x720", [] { return zone_plate(1920, 1080); }, 1280, 720, 82},
      {"zone plate 1280x720 -> 2x shrink", [] { return zone_plate(1280, 720); }, 640, 360, 75},
      {"colour bars 1920x1080 -> 1280x720", [] { return colour_bars(1920, 1080); }, 1280, 720, 75},
      {"colour bars 1920x1080 -> 2x shrink", [] { return colour_bars(1920, 1080); }, 960, 540, 82},
      {"colour bars 3840x2160 -> thumbnail", [] { return colour_bars(3840, 2160); }, 384, 216, 70},
      {"ramps 256x256 -> 2x shrink", [] { return ramps(256, 256); }, 128, 128, 82},
      {"1x1", [] { return ramps(1, 1); }, 384, 216, 70},
      {"2x2", [] { return ramps(2, 2); }, 384, 216, 70},
      {"3x5000", [] { return ramps(3, 5000); }, 384, 216, 70},
      {"1921x1081", [] { return colour_bars(1921, 1081); }, 3840, 2160, 75},
      {"5000x3", [] { return ramps(5000, 3); }, 384, 216, 70},
  };
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    const Fixture& f = fixtures[i];
    const SourcePicture picture = f.picture();
    {
      // Both channel orders, each on every other fixture.
      const ChannelOrder order = i % 2 ? ChannelOrder::kRgba : ChannelOrder::kBgra;
      SCOPED_TRACE(f.name + (order == ChannelOrder::kBgra ? " BGRA" : " RGBA"));
      // The exact resize uses the same fitted size the encoder chooses from the same box, so all
      // three pictures share dimensions and decode_planes accepts both JPEGs.
      const FitSize fit = fit_size(picture.width, picture.height, f.max_w, f.max_h);
      const FloatPicture exact = exact_resize(picture, fit.width, fit.height);
      const Planes ideal = planes_of(exact);

      Resizer resizer;
      // Ours gets the full source and the bounding box and does its own fitting and resizing,
      // while the reference encoder starts from the exact resize.
      auto ours = encode_jpeg(resizer, to_bytes(picture, order), picture.width, picture.height,
                              f.max_w, f.max_h, f.quality, order, FourthByte::kUndefined);
      ASSERT_TRUE(ours) << ours.error().text();
      const Planes got = decode_planes(*ours, fit.width, fit.height);
      const Planes reference =
          decode_planes(reference_jpeg(exact, f.quality), fit.width, fit.height);
      ASSERT_FALSE(got.y.empty());
      ASSERT_FALSE(reference.y.empty());

      // Luma and chroma are judged separately, so a good luma score cannot hide colour loss. Both
      // are measured against the unrounded ideal planes, not against each other.
      const double luma = psnr({&ideal.y}, {&got.y});
      const double luma_ref = psnr({&ideal.y}, {&reference.y});
      const double chroma = psnr({&ideal.cb, &ideal.cr}, {&got.cb, &got.cr});
      const double chroma_ref = psnr({&ideal.cb, &ideal.cr}, {&reference.cb, &reference.cr});
      std::printf("%-36s %s luma %6.2f dB (reference %6.2f)  chroma %6.2f dB (reference %6.2f)\n",
                  f.name.c_str(), order == ChannelOrder::kBgra ? "BGRA" : "RGBA", luma, luma_ref,
                  chroma, chroma_ref);
      // A 0.2 dB margin below the reference encoder is allowed for each measure.
      EXPECT_GE(luma, luma_ref - 0.2);
      EXPECT_GE(chroma, chroma_ref - 0.2);
      // No brightness or tint bias beyond what the reference encoder's own rounding gives.
      for (auto [name, exact_plane, ours_plane, reference_plane] :
           {std::tuple{"Y", &ideal.y, &got.y, &reference.y},
            std::tuple{"Cb", &ideal.cb, &got.cb, &reference.cb},
            std::tuple{"Cr", &ideal.cr, &got.cr, &reference.cr}}) {
        // A plane's mean may drift from the exact mean by at most 0.1 more than the reference
        // encoder's drift. This catches a constant brightness or tint offset that PSNR alone might
        // hide.
        const double exact_mean = mean(*exact_plane);
        EXPECT_LE(std::abs(mean(*ours_plane) - exact_mean),
                  std::abs(mean(*reference_plane) - exact_mean) + 0.1)
            << name << " mean " << mean(*ours_plane) << ", exact " << exact_mean
            << ", reference encoder " << mean(*reference_plane);
      }
    }
  }
}

}  // namespace
}  // namespace ql::capture
