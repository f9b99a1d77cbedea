// Process-wide Xlib error handling, shared by the capture layer's own connections and the GTK
// shell's display (package libx11-dev, libX11 1.7 or later).
//
// Xlib has one protocol-error handler and one I/O-error handler for the whole process, and the
// toolkit installs its own of both when it opens its display; its I/O-error handler ends the
// process whichever connection broke. `install_error_handlers` puts ours in front:
// - a protocol error raised on a thread inside an `ErrorTrap` for that display is recorded in
//   the trap; every other one goes to the handler that was installed before (the toolkit's);
// - when a connection of our own (`adopt_display`) breaks, nothing more happens here: the
//   connection's own exit handler (XSetIOErrorExitHandler) marks it lost, every later call on
//   it fails, and its owner ends what it served;
// - when any other connection breaks (the toolkit's display), the action set with
//   `set_foreign_display_lost` runs; without one, the handler installed before runs.
//
// Thread-safety: every function may be called from any thread. The I/O-error handler runs on
// the thread that noticed the loss, holding no lock of ours.
#pragma once

#include <X11/Xlib.h>

namespace ql::platform::x11 {

// Installs the handlers; call it again after a toolkit replaced them (the handlers found are
// kept as the ones to fall back on).
void install_error_handlers();

// What the loss of a connection that is not our own does. `action` runs on the thread that
// noticed it and must not return (it ends the process).
void set_foreign_display_lost(void (*action)());

// Marks `display` as one of ours until `forget_display`: its loss is survived.
void adopt_display(Display* display);
void forget_display(Display* display);

// How a trap ends: by waiting for the server to handle everything sent under it, or at once
// when everything sent under it waited for its reply (its errors have arrived with them).
enum class TrapEnd { kSyncFirst, kAtOnce };

// Catches protocol errors of `display` raised on this thread while it lives.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display, TrapEnd end = TrapEnd::kSyncFirst);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to handle everything sent so far; the first error code, or 0.
  int sync();
  int error() const { return error_; }

 private:
  friend int trap_handler(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* outer_;
  TrapEnd end_;
  int error_ = 0;
};

}  // namespace ql::platform::x11
