// The desktop on an X11 server: RandR monitors, EWMH client windows, XShm/XComposite still
// grabs, and XDamage-driven capture sessions on threads of their own.
//
// Needs libx11, libxrandr, libxcomposite, libxdamage, libxfixes and libxext. Every connection
// is the backend's own (never the toolkit's), so no call here waits on the UI thread's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/desktop/desktop.h"

namespace ql::platform::x11 {

// `own_pid` is the program's process id; getpid() when not given.
std::unique_ptr<Desktop> make_x11_desktop(std::optional<std::uint32_t> own_pid = std::nullopt);

}  // namespace ql::platform::x11
