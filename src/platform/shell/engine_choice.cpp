/*
 * Picks the web engine. A non-empty `QLCHATS_ENGINE` value decides outright, and an empty one
 * counts as unset. Without a value, WebKit wins when it has WebRTC, then Chromium when its
 * executable was found.
 */
#include "platform/shell/engine_choice.h"

namespace ql::platform {

std::expected<Engine, std::string> choose_engine(const EngineFacts& facts) {
  if (facts.requested && !facts.requested->empty()) {
    if (*facts.requested == "webkit") return Engine::kWebkit;
    if (*facts.requested == "chromium") {
      if (facts.chromium) return Engine::kChromium;
      return std::unexpected(std::string("QLCHATS_ENGINE=chromium, but Chromium is not installed"));
    }
    return std::unexpected("QLCHATS_ENGINE: unknown engine \"" + *facts.requested +
                           "\" (use \"webkit\" or \"chromium\")");
  }
  if (facts.webkit_has_webrtc) return Engine::kWebkit;
  if (facts.chromium) return Engine::kChromium;
  // Neither engine qualified, so WebKit is returned rather than an error.
  return Engine::kWebkit;
}

}  // namespace ql::platform
