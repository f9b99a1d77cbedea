// The operating-system layers the page commands work through, chosen by the process entry
// (the real backends) or by a test (the fakes).
#pragma once

#include <functional>
#include <memory>

#include "platform/desktop/desktop.h"
#include "platform/loopback/loopback.h"
#include "platform/system/system.h"

namespace ql::app {

struct PlatformLayers {
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<platform::Loopback> loopback;
  std::shared_ptr<platform::System> system;  // the updater's folder and installer start
};

// Makes the layers. Called once, on the main thread, when the start-up routine runs: after the
// shell opened its display, so the desktop layer's own X connections come second.
using MakePlatformLayers = std::function<PlatformLayers()>;

}  // namespace ql::app
