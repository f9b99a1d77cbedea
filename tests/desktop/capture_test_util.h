// What the capture logic hands the page, read back for the X11 tests: thumbnails decoded, and
// the end of a session as its frame waits see it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "capture/frame_wait.h"
#include "capture/thumbnail.h"
#include "desktop/x11_test_window.h"

namespace ql::testing {

// The thumbnail of source `id`, decoded; nothing when it is null or does not decode.
inline std::optional<DecodedPicture> thumbnail_picture(platform::Desktop& desktop,
                                                       const std::string& id) {
  auto value = capture::make_thumbnail(desktop, id);
  if (!value.is_string()) return std::nullopt;
  return decode_with_djpeg(bytes_of_data_url(value.get<std::string>()));
}

// Waits past frame `after` until the session stops delivering; the last wait's result, which
// is `common::Ended` once the session has ended.
inline std::expected<capture::PublishedFrame, common::Ended> wait_until_ended(
    capture::CaptureState& state, std::uint64_t after) {
  std::expected<capture::PublishedFrame, common::Ended> result;
  eventually([&] {
    result = capture::wait_frame(state, after);
    if (result) after = result->seq;
    return !result;
  });
  return result;
}

}  // namespace ql::testing
