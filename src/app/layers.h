// The operating-system layers the page commands work through, chosen by the process entry
// (the real backends) or by a test (the fakes).
#pragma once

#include <memory>

#include "platform/desktop/desktop.h"
#include "platform/loopback/loopback.h"

namespace ql::app {

struct PlatformLayers {
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<platform::Loopback> loopback;
};

}  // namespace ql::app
