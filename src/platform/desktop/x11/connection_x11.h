// Xlib connections of the X11 desktop backend, and the small helpers every part of it uses.
//
// Wraps libX11 with the RandR, Composite, Damage, XFixes and MIT-SHM extensions
// (packages libx11-dev, libxrandr-dev, libxcomposite-dev, libxdamage-dev, libxfixes-dev,
// libxext-dev). The backend never touches the toolkit's connection: each `Connection` is our own
// and is used by one thread at a time (the listing connection behind the desktop's mutex, a
// session's connection only by its capture thread).
//
// Protocol errors on our connections are caught by `ErrorTrap` on the calling thread instead of
// ending the process, and a lost connection only marks the `Connection` lost (errors_x11.h).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/x11/errors_x11.h"

namespace ql::platform::x11 {

class Connection {
 public:
  // Opens the display named by $DISPLAY, or nothing.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  bool lost() const { return lost_.load(); }
  Atom atom(const char* name);

  bool has_shm = false;
  bool has_composite = false;
  bool has_damage = false;
  bool has_fixes = false;
  bool has_randr = false;
  int damage_event_base = 0;
  int fixes_event_base = 0;
  int randr_event_base = 0;

 private:
  explicit Connection(Display* display);
  static void on_lost(Display* display, void* self);

  Display* display_;
  std::atomic<bool> lost_{false};
  std::map<std::string, Atom> atoms_;
};

// Property readers; nothing when the property is missing or of another type/format.
std::optional<std::vector<unsigned long>> read_cardinals(Connection& c, Window w, Atom property,
                                                         Atom type);
std::optional<std::string> read_bytes(Connection& c, Window w, Atom property, Atom type);
// The window's title: _NET_WM_NAME, else WM_NAME converted to UTF-8.
std::string read_title(Connection& c, Window w);

// X window numbers are 32-bit; larger numbers name no window.
std::optional<Window> as_window(std::uint64_t number);

}  // namespace ql::platform::x11
