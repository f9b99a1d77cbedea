#include "platform/desktop/x11/errors_x11.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace ql::platform::x11 {
namespace {

thread_local ErrorTrap* t_trap = nullptr;

std::mutex g_lock;                         // guards everything below but the action
XErrorHandler g_previous_error = nullptr;  // Guarded by g_lock.
XIOErrorHandler g_previous_io = nullptr;   // Guarded by g_lock.
std::vector<Display*> g_own;               // Guarded by g_lock.
std::atomic<void (*)()> g_foreign_lost{nullptr};

int io_error_handler(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard guard(g_lock);
    // Our own connection: its exit handler marks it lost, and the program goes on.
    if (std::find(g_own.begin(), g_own.end(), display) != g_own.end()) return 0;
    previous = g_previous_io;
  }
  if (auto action = g_foreign_lost.load()) action();
  return previous ? previous(display) : 0;
}

}  // namespace

int trap_handler(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = t_trap; trap; trap = trap->outer_) {
    if (trap->display_ == display) {
      if (trap->error_ == 0) trap->error_ = event->error_code;
      return 0;
    }
  }
  // Not raised under one of our traps: the toolkit's connection, or ours outside a trap.
  XErrorHandler previous = nullptr;
  {
    std::lock_guard guard(g_lock);
    previous = g_previous_error;
  }
  return previous ? previous(display, event) : 0;
}

void install_error_handlers() {
  std::lock_guard guard(g_lock);
  if (XErrorHandler found = XSetErrorHandler(trap_handler); found != trap_handler) {
    g_previous_error = found;
  }
  if (XIOErrorHandler found = XSetIOErrorHandler(io_error_handler); found != io_error_handler) {
    g_previous_io = found;
  }
}

void set_foreign_display_lost(void (*action)()) { g_foreign_lost.store(action); }

void adopt_display(Display* display) {
  std::lock_guard guard(g_lock);
  g_own.push_back(display);
}

void forget_display(Display* display) {
  std::lock_guard guard(g_lock);
  std::erase(g_own, display);
}

ErrorTrap::ErrorTrap(Display* display, TrapEnd end) : display_(display), outer_(t_trap), end_(end) {
  t_trap = this;
}

ErrorTrap::~ErrorTrap() {
  if (end_ == TrapEnd::kSyncFirst) XSync(display_, False);
  t_trap = outer_;
}

int ErrorTrap::sync() {
  XSync(display_, False);
  return error_;
}

}  // namespace ql::platform::x11
