/*
 * Finds a window's owning process: first the X-Resource client-id query, then the window's own
 * _NET_WM_PID property.
 */
#include "platform/desktop/x11/client_pid_x11.h"

#include <X11/extensions/XRes.h>

namespace ql::platform::x11 {

std::optional<std::uint32_t> server_client_pid(Connection& c, Window window) {
  Display* d = c.display();
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  std::optional<std::uint32_t> pid;
  {
    // A server older than 1.2 answers BadRequest; a gone window, BadValue.
    ErrorTrap trap(d);
    const Status status = XResQueryClientIds(d, 1, &spec, &count, &values);
    // trap.sync() flushes the request so protocol errors are recorded before the status is
    // trusted. The first positive pid among the replies wins.
    if (status == Success && trap.sync() == 0) {
      for (long i = 0; i < count && !pid; ++i) {
        const pid_t value = XResGetClientPid(&values[i]);
        if (value > 0) pid = static_cast<std::uint32_t>(value);
      }
    }
  }
  // values is freed outside the trap, whenever Xlib filled it in.
  if (values) XResClientIdsDestroy(count, values);
  return pid;
}

std::optional<std::uint32_t> window_owner_pid(Connection& c, Window window) {
  if (auto pid = server_client_pid(c, window)) return pid;
  if (auto pid = read_cardinals(c, window, c.atom("_NET_WM_PID"), XA_CARDINAL);
      pid && !pid->empty()) {
    // Only the first cardinal is used, cut to 32 bits.
    return static_cast<std::uint32_t>((*pid)[0]);
  }
  return std::nullopt;
}

}  // namespace ql::platform::x11
