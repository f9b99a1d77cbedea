/*
 * Turns loss of the shell's X display into a reported exit with status 101.
 */
#include "platform/shell/gtk/display_loss_x11.h"

#include <cstdio>
#include <cstdlib>

#include "platform/desktop/x11/errors_x11.h"

namespace ql::platform::gtk {
namespace {

[[noreturn]] void display_lost() {
  std::fputs("display: connection lost\n", stderr);
  // _Exit skips destructors and atexit handlers, so open streams are flushed by hand first.
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

void end_on_display_loss() {
  x11::set_foreign_display_lost(&display_lost);
  x11::install_error_handlers();
}

}  // namespace ql::platform::gtk
