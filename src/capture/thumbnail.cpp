/*
 * Makes a share-picker thumbnail. The id is resolved to a window or monitor rectangle and checked
 * for size. The picture is grabbed through the desktop's lent buffer and encoded with a fresh
 * Resizer into a base64 JPEG data URL. Any failure along the way gives JSON null.
 */
#include "capture/thumbnail.h"

#include <algorithm>

#include "capture/base64.h"
#include "capture/jpeg_encoder.h"
#include "capture/session.h"
#include "capture/source_id.h"
#include "common/int_range.h"

namespace ql::capture {
namespace {

bool size_is_grabbable(const platform::Rect& r) {
  // Negative extents count as 0, so an inverted rectangle fails the minimum side.
  const std::int64_t w = std::max<std::int64_t>(0, std::int64_t{r.right} - r.left);
  const std::int64_t h = std::max<std::int64_t>(0, std::int64_t{r.bottom} - r.top);
  return w >= kMinGrabSide && w <= kMaxGrabSide && h >= kMinGrabSide && h <= kMaxGrabSide;
}

}  // namespace

bool looks_all_black(std::span<const std::uint8_t> bgra) {
  if (bgra.size() < 4) return true;
  // The step is in pixels: a 1920 x 1080 picture has 8,294,400 bytes, so step 1036 samples about
  // 2,000 of its 2,073,600 pixels.
  const std::size_t step = std::max<std::size_t>(bgra.size() / 8000, 1);
  std::uint64_t sum = 0;
  // The bound keeps each sampled pixel's four bytes inside the span, dropping any trailing partial
  // pixel.
  for (std::size_t pixel = 0; (pixel + 1) * 4 <= bgra.size(); pixel += step) {
    const std::size_t i = pixel * 4;
    sum += bgra[i] + bgra[i + 1] + bgra[i + 2];
  }
  return sum == 0;
}

common::Json make_thumbnail(platform::Desktop& desktop, std::string_view id) {
  auto parsed = parse_source_id(id);
  if (!parsed) return nullptr;

  platform::GrabTarget target;
  if (parsed->kind == SourceKind::kWindow) {
    const platform::WindowFacts facts = desktop.window_facts(parsed->number);
    if (!facts.exists || facts.is_minimised || !facts.rect) return nullptr;
    target.kind = platform::GrabKind::kWindow;
    target.window = parsed->number;
    const std::int64_t w = std::int64_t{facts.rect->right} - facts.rect->left;
    const std::int64_t h = std::int64_t{facts.rect->bottom} - facts.rect->top;
    // The area starts at 0, 0 and only its size is taken from facts.rect, each side clamped to 32
    // bits.
    target.area = {0, 0, common::clamp_to_i32(w), common::clamp_to_i32(h)};
  } else {
    auto monitor = monitor_from_position(desktop, parsed->number);
    if (!monitor) return nullptr;
    target.kind = platform::GrabKind::kScreenArea;
    target.area = monitor->area;
  }
  if (!size_is_grabbable(target.area)) return nullptr;

  // The picture is the desktop's own buffer, lent while it is looked at and encoded.
  std::optional<std::vector<std::uint8_t>> jpeg;
  desktop.grab_lent(target, [&](const platform::FramePixels& picture) {
    const std::span<const std::uint8_t> bytes(picture.data,
                                              std::size_t{picture.width} * picture.height * 4);
    if (looks_all_black(bytes) || picture.width < 2 || picture.height < 2) return;
    Resizer resizer;
    auto encoded = encode_jpeg(resizer, bytes, picture.width, picture.height, kThumbWidth,
                               kThumbHeight, kThumbQuality, picture.order, picture.fourth_byte);
    if (encoded) jpeg = std::move(*encoded);
  });
  // Also null when the callback returned early or never ran.
  if (!jpeg) return nullptr;
  return "data:image/jpeg;base64," + base64_encode(*jpeg);
}

}  // namespace ql::capture
