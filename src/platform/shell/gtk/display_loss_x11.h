// What losing the X display does to the GTK shell.
//
// Without its display the program has nothing left to show: it writes "display: connection
// lost" to standard error and ends with 101, like any other fatal error of the main thread.
// The capture layer's own X connections are not the shell's display: their loss only ends the
// capture session they served (platform/desktop/x11/errors_x11.h has the one process-wide
// handler for both).
#pragma once

namespace ql::platform::gtk {

// Call on the main thread right after the toolkit opened its display (it installs Xlib handlers
// of its own then, which ours replace).
void end_on_display_loss();

}  // namespace ql::platform::gtk
