/*
 * Finds a window's process id by reading its _NET_WM_PID property over one Xlib connection, opened
 * when the object is built. A mutex makes calls take turns on the shared display. A temporary
 * error handler keeps a request for a missing window from ending the process.
 */
#include "loopback/x11_window_pid.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ql::testing {

struct X11WindowPid::Connection {
  Display* display = XOpenDisplay(nullptr);
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

X11WindowPid::X11WindowPid() : connection_(std::make_unique<Connection>()) {}
X11WindowPid::~X11WindowPid() = default;

std::uint32_t X11WindowPid::operator()(std::uint64_t window) {
  std::lock_guard g(lock_);
  Display* display = connection_->display;
  if (!display || window == 0) return 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::uint32_t pid = 0;
  if (XGetWindowProperty(display, static_cast<Window>(window), pid_atom, 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
    // Xlib hands back format-32 property data as an array of long, so the value is read as
    // unsigned long before narrowing.
    pid = static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  // XSync before restoring the previous handler makes any error from the request arrive while the
  // silent handler is still installed.
  XSync(display, False);
  XSetErrorHandler(previous);
  return pid;
}

}  // namespace ql::testing
