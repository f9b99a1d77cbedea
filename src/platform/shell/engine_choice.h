// Which web engine hosts the program's windows.
//
// WebKitGTK is the lighter engine, but the chat page can place calls only where the engine has
// WebRTC. `QLCHATS_ENGINE` ("webkit" or "chromium") overrides the choice. Plain function; any
// thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace ql::platform {

enum class Engine { kWebkit, kChromium };

struct EngineFacts {
  std::optional<std::string> requested;  // the value of QLCHATS_ENGINE, when set
  bool webkit_has_webrtc = false;
  std::optional<std::string> chromium;  // the browser executable, when installed
};

// WebKitGTK when asked for, or when it has WebRTC; else Chromium when installed; else WebKitGTK
// (the page then runs without calls). An error for an unknown value or a missing browser.
std::expected<Engine, std::string> choose_engine(const EngineFacts& facts);

}  // namespace ql::platform
