// Which process owns a window: the X server's own record of the window's client (X-Resource
// extension 1.2, libxres-dev), else the process id the window states in _NET_WM_PID.
//
// The server reads the process id from the client's local socket when it connects, so it is right
// for windows that set no _NET_WM_PID (plain Xt programs) and for programs in a PID-namespace
// sandbox, whose _NET_WM_PID is their number inside the sandbox (often 2) and names an unrelated
// process out here. Where both are known and differ, the server's record wins. Clients the server
// cannot trace (connected over the network, or a server without the extension) fall back to
// _NET_WM_PID.
//
// Runs on the caller's thread with the caller's connection.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/desktop/x11/connection_x11.h"

namespace ql::platform::x11 {

// The process id of the client that created `window`, as the X server knows it; nothing when the
// server cannot tell (no extension, a remote client, no such window).
std::optional<std::uint32_t> server_client_pid(Connection& c, Window window);

// The owning process of `window` by the rule above.
std::optional<std::uint32_t> window_owner_pid(Connection& c, Window window);

}  // namespace ql::platform::x11
