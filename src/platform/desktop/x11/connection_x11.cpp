/*
 * Opens the backend's own Xlib connections and registers them with the error handlers. Each
 * connection records which extensions the server offers at usable versions, caches interned atoms,
 * and reads typed window properties and titles. Every read runs under an ErrorTrap, so a missing
 * window gives nothing rather than an error.
 */
#include "platform/desktop/x11/connection_x11.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XShm.h>

#include <mutex>

namespace ql::platform::x11 {
namespace {

std::once_flag g_threads_once;

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  // XInitThreads must precede the first XOpenDisplay in the process, and call_once ensures only
  // the first open runs it.
  std::call_once(g_threads_once, [] { XInitThreads(); });
  // Runs on each open; install_error_handlers never records its own handlers as the previous ones.
  install_error_handlers();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, &Connection::on_lost, this);
  // Listing the display as ours makes io_error_handler return at once, leaving on_lost to mark it.
  adopt_display(display_);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  Bool pixmaps = False;
  has_shm = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
  has_composite = XCompositeQueryExtension(display_, &event_base, &error_base) == True;
  if (has_composite) {
    major = 0;
    minor = 2;
    XCompositeQueryVersion(display_, &major, &minor);
    // The requested version is sent and the server's answer overwrites it. A server at 0.4 gives
    // major 0 and minor 4, so composite stays enabled.
    has_composite = major > 0 || minor >= 2;  // NameWindowPixmap needs 0.2
  }
  has_damage = XDamageQueryExtension(display_, &damage_event_base, &error_base) == True;
  if (has_damage) {
    major = 1;
    minor = 1;
    XDamageQueryVersion(display_, &major, &minor);
  }
  has_fixes = XFixesQueryExtension(display_, &fixes_event_base, &error_base) == True;
  if (has_fixes) {
    major = 4;
    minor = 0;
    // XFixes requests need a prior QueryVersion from the client; the answer is not kept.
    XFixesQueryVersion(display_, &major, &minor);
  }
  has_randr = XRRQueryExtension(display_, &randr_event_base, &error_base) == True;
  if (has_randr) {
    major = 1;
    minor = 5;
    XRRQueryVersion(display_, &major, &minor);
    // A server at 1.4 has major 1 and minor 4, so RandR is turned off.
    has_randr = major > 1 || minor >= 5;  // monitors need 1.5
  }
}

Connection::~Connection() {
  // The display leaves the own list before it is closed.
  forget_display(display_);
  XCloseDisplay(display_);
}

void Connection::on_lost(Display*, void* self) {
  // Returning marks the display dead instead of ending the process; every later call on it
  // fails and the owner notices `lost()`.
  static_cast<Connection*>(self)->lost_.store(true);
}

// The cache is per connection and unsynchronised, in line with one thread per connection.
// only_if_exists is False, so unknown names get interned.
Atom Connection::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(display_, name, False);
  atoms_.emplace(name, a);
  return a;
}

namespace {

// Frees Xlib's buffer on every return path, including type or format mismatches where the server
// still sent data.
struct PropertyData {
  unsigned char* data = nullptr;
  ~PropertyData() {
    if (data) XFree(data);
  }
};

}  // namespace

namespace {

// Reads a property of `type` and item size `format` into `p`; the item count, or nothing.
std::optional<unsigned long> read_property(Connection& c, Window w, Atom property, Atom type,
                                           int format, PropertyData& p) {
  // The length is counted in 32-bit units, so up to 4 MiB is read. A wrong type, format or missing
  // property gives nothing.
  ErrorTrap trap(c.display());
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  if (XGetWindowProperty(c.display(), w, property, 0, 1 << 20, False, type, &actual_type,
                         &actual_format, &count, &after, &p.data) != Success ||
      actual_type != type || actual_format != format || !p.data) {
    return std::nullopt;
  }
  return count;
}

}  // namespace

std::optional<std::vector<unsigned long>> read_cardinals(Connection& c, Window w, Atom property,
                                                         Atom type) {
  PropertyData p;
  const auto count = read_property(c, w, property, type, 32, p);
  if (!count) return std::nullopt;
  // Xlib returns format-32 items as C longs, one per item, even where long is 64 bits.
  const auto* values = reinterpret_cast<const unsigned long*>(p.data);
  return std::vector<unsigned long>(values, values + *count);
}

std::optional<std::string> read_bytes(Connection& c, Window w, Atom property, Atom type) {
  PropertyData p;
  const auto count = read_property(c, w, property, type, 8, p);
  if (!count) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p.data), *count);
}

std::string read_title(Connection& c, Window w) {
  if (auto utf8 = read_bytes(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"))) return *utf8;
  // Each Latin-1 byte of 0x80 or above becomes two UTF-8 bytes, so 0xE9 becomes 0xC3 0xA9.
  if (auto latin1 = read_bytes(c, w, XA_WM_NAME, XA_STRING)) {
    std::string out;
    for (unsigned char ch : *latin1) {
      if (ch < 0x80) {
        out += static_cast<char>(ch);
      } else {
        out += static_cast<char>(0xC0 | (ch >> 6));
        out += static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    return out;
  }
  // The last resort lets Xlib convert other encodings, such as COMPOUND_TEXT. A result of Success
  // or above also accepts partly converted text, and nothing found gives an empty title.
  ErrorTrap trap(c.display());
  XTextProperty text{};
  std::string out;
  if (XGetWMName(c.display(), w, &text) && text.value) {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(c.display(), &text, &list, &count) >= Success && count > 0 &&
        list) {
      out = list[0];
    }
    if (list) XFreeStringList(list);
    XFree(text.value);
  }
  return out;
}

std::optional<Window> as_window(std::uint64_t number) {
  // Zero is None and names no window.
  if (number == 0 || number > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<Window>(number);
}

}  // namespace ql::platform::x11
