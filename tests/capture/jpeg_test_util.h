// Picture makers and a JPEG decoder for the capture tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <turbojpeg.h>

namespace ql::capture::testing {

struct Decoded {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> rgb;  // 3 bytes per pixel

  // Mean of channel `c` (0 red, 1 green, 2 blue) over the whole picture.
  double mean(int c) const {
    double sum = 0;
    for (std::size_t i = c; i < rgb.size(); i += 3) sum += rgb[i];
    return rgb.empty() ? 0 : sum / (rgb.size() / 3);
  }
};

inline std::optional<Decoded> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  tjhandle h = tjInitDecompress();
  Decoded d;
  int colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsampling,
                          &colorspace) != 0) {
    tjDestroy(h);
    return std::nullopt;
  }
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  int rc =
      tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return d;
}

// `w` x `h` pixels of one colour, 4 bytes each in the given byte order.
inline std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b0,
                                       std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < out.size(); i += 4) {
    out[i] = b0;
    out[i + 1] = b1;
    out[i + 2] = b2;
    out[i + 3] = b3;
  }
  return out;
}

}  // namespace ql::capture::testing
