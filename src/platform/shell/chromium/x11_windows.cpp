/*
 * Keeps one Xlib connection for finding a browser's top-level X windows, watching them and reading
 * or writing their EWMH properties: title, icon, state, focus and size hints. `open` connects,
 * interns every atom once and listens for property changes on the root. `watch` subscribes to a
 * found window's property and structure events and records the request serial from which they
 * count. `dispatch` drains the queue, drops events older than that serial, and turns property,
 * configure and destroy events into `XWindowChange` callbacks. Every write is flushed at once.
 */
#include "platform/shell/chromium/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <map>

#include "platform/desktop/x11/x11_errors.h"

namespace ql::platform::chromium {

namespace {

// An Xlib-allocated buffer freed with XFree.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
using XBuffer = std::unique_ptr<unsigned char, XFreeDeleter>;

// X errors of a window that went away meanwhile are expected; they must not end the program.
// Without a toolkit, this is what the process-wide handler falls back on.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

struct X11Windows::Impl {
  Display* display = nullptr;
  Window root = 0;
  std::function<void(XWindowChange, XWindowId)> on_event;
  // Watched windows and the first request after which their events count. A window id is
  // reused once its owner is gone (a browser started anew takes the old one's slot), so
  // events still queued for the old window would otherwise reach the new one.
  std::map<Window, unsigned long> watched_since;
  // Interned once in `open`, so later reads and writes make no extra round trip for names.
  Atom net_wm_name, utf8_string, net_wm_icon, net_wm_pid, net_client_list, net_active_window,
      net_wm_state, wm_state, above, attention, skip_taskbar, skip_pager;

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  // The items of a property of `format` 32 (as longs) or 8 (as bytes), or nothing.
  bool read(Window w, Atom property, Atom type, std::vector<unsigned long>* longs, std::string* bytes) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads from offset 0 up to 1 << 24 four-byte units in one request, without deleting the
    // property; `type` may be a concrete type or AnyPropertyType.
    if (XGetWindowProperty(display, w, property, 0, 1 << 24, False, type, &actual, &format, &count, &after,
                           &data) != Success) {
      return false;
    }
    // Owned before any check, so the buffer is freed on every return path below.
    XBuffer owned(data);
    // `actual == None` means the window has no such property.
    if (data == nullptr || actual == None) return false;
    // A format that does not fit the requested output gives false, e.g. asking for longs from an
    // 8-bit property.
    if (longs && format == 32) {
      // Xlib hands 32-bit items over as longs, sign-extended: keep the 32 bits.
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      longs->resize(count);
      for (unsigned long i = 0; i < count; ++i) (*longs)[i] = items[i] & 0xffffffffUL;
      return true;
    }
    if (bytes && format == 8) {
      bytes->assign(reinterpret_cast<const char*>(data), count);
      return true;
    }
    return false;
  }

  // The message names `w`, but it is sent to the root with the redirect and notify masks, which is
  // where a window manager receives EWMH requests.
  void client_message(Window w, Atom type, long a0, long a1, long a2, long a3) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    e.xclient.data.l[2] = a2;
    e.xclient.data.l[3] = a3;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // Prefers the window manager's `_NET_CLIENT_LIST`; this falls back to the root's direct
  // children, which includes windows that are not browser windows, so callers must filter.
  std::vector<Window> candidates() {
    std::vector<unsigned long> list;
    if (read(root, net_client_list, XA_WINDOW, &list, nullptr)) return {list.begin(), list.end()};
    // No window manager: the browser's windows are children of the root.
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    // XQueryTree returns zero on failure, and `children` stays null when the root has none.
    if (XQueryTree(display, root, &r, &parent, &children, &n) && children) {
      out.assign(children, children + n);
      XFree(children);
    }
    return out;
  }
};

std::unique_ptr<X11Windows> X11Windows::open(std::function<void(XWindowChange, XWindowId)> on_event) {
  // The plain handler is set before the shared handlers are installed, so it is in place for them
  // to fall back on.
  XSetErrorHandler(ignore_x_error);
  x11::install_error_handlers();
  Display* display = XOpenDisplay(nullptr);
  // XOpenDisplay(nullptr) uses the DISPLAY environment variable; with no reachable display there
  // is no X11Windows at all.
  if (display == nullptr) return nullptr;
  x11::adopt_display(display);
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->root = DefaultRootWindow(display);
  impl->on_event = std::move(on_event);
  impl->net_wm_name = impl->atom("_NET_WM_NAME");
  impl->utf8_string = impl->atom("UTF8_STRING");
  impl->net_wm_icon = impl->atom("_NET_WM_ICON");
  impl->net_wm_pid = impl->atom("_NET_WM_PID");
  impl->net_client_list = impl->atom("_NET_CLIENT_LIST");
  impl->net_active_window = impl->atom("_NET_ACTIVE_WINDOW");
  impl->net_wm_state = impl->atom("_NET_WM_STATE");
  impl->wm_state = impl->atom("WM_STATE");
  impl->above = impl->atom("_NET_WM_STATE_ABOVE");
  impl->attention = impl->atom("_NET_WM_STATE_DEMANDS_ATTENTION");
  impl->skip_taskbar = impl->atom("_NET_WM_STATE_SKIP_TASKBAR");
  impl->skip_pager = impl->atom("_NET_WM_STATE_SKIP_PAGER");
  // Root property changes are what bring `_NET_ACTIVE_WINDOW` updates into `dispatch`.
  XSelectInput(display, impl->root, PropertyChangeMask);
  XFlush(display);
  return std::unique_ptr<X11Windows>(new X11Windows(std::move(impl)));
}

X11Windows::X11Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Windows::~X11Windows() {
  // Undoes `adopt_display` before the connection goes, so the shared handlers no longer refer to a
  // closed display.
  x11::forget_display(impl_->display);
  XCloseDisplay(impl_->display);
}

int X11Windows::fd() const { return ConnectionNumber(impl_->display); }
// QueuedAlready does not read the socket: events Xlib has already buffered do not wake a poll on
// `fd()`, so a caller must check this too.
bool X11Windows::queued() const { return XEventsQueued(impl_->display, QueuedAlready) > 0; }
void X11Windows::flush() { XFlush(impl_->display); }

void X11Windows::dispatch() {
  // XPending flushes and reads whatever the socket holds, so one call drains everything available
  // now.
  while (XPending(impl_->display) > 0) {
    XEvent e;
    XNextEvent(impl_->display, &e);
    if (e.xany.window != impl_->root) {
      auto it = impl_->watched_since.find(e.xany.window);
      // Example: a window watched when the next serial was 500 drops a queued event with serial
      // 480, left from an earlier window with the same id, but keeps serial 500 and later.
      if (it != impl_->watched_since.end() && e.xany.serial < it->second) continue;
    }
    switch (e.type) {
      case PropertyNotify:
        if (e.xproperty.window == impl_->root) {
          // Root events only report that the focus moved, with id 0; callers ask `active_window()`
          // for which window has it.
          if (e.xproperty.atom == impl_->net_active_window) impl_->on_event(XWindowChange::kActiveWindow, 0);
        } else if (e.xproperty.atom == impl_->wm_state || e.xproperty.atom == impl_->net_wm_state) {
          impl_->on_event(XWindowChange::kStateChanged, e.xproperty.window);
        } else if (e.xproperty.atom == impl_->net_wm_name || e.xproperty.atom == XA_WM_NAME) {
          impl_->on_event(XWindowChange::kTitle, e.xproperty.window);
        } else if (e.xproperty.atom == impl_->net_wm_icon) {
          impl_->on_event(XWindowChange::kIcon, e.xproperty.window);
        }
        break;
      case ConfigureNotify:
        impl_->on_event(XWindowChange::kResized, e.xconfigure.window);
        break;
      case DestroyNotify:
        // Forgotten before the callback, so an id reused later is dropped from filtering until
        // `watch` records a new serial.
        impl_->watched_since.erase(e.xdestroywindow.window);
        impl_->on_event(XWindowChange::kGone, e.xdestroywindow.window);
        break;
      default:
        break;
    }
  }
}

// A window must carry `_NET_WM_PID` equal to `pid`; among those, the first whose title or WM_CLASS
// matches wins, in candidate order.
XWindowId X11Windows::find(pid_t pid, const std::string& title) {
  for (Window w : impl_->candidates()) {
    std::vector<unsigned long> pids;
    if (!impl_->read(w, impl_->net_wm_pid, XA_CARDINAL, &pids, nullptr) || pids.empty() ||
        static_cast<pid_t>(pids[0]) != pid) {
      continue;
    }
    // A tabbed window adds the browser's name after the page title; an app window's class
    // names the address it was opened with, for good.
    const std::string shown = this->title(w);
    // With title "abc", "abc" and "abc - Browser" match, but "abcd" does not, thanks to the added
    // space.
    if (shown == title || shown.starts_with(title + " ")) return w;
    std::string wm_class;
    // WM_CLASS holds two NUL-separated strings read as raw bytes, so `find` searches both at once.
    if (impl_->read(w, XA_WM_CLASS, XA_STRING, nullptr, &wm_class) && wm_class.find(title) != std::string::npos) {
      return w;
    }
  }
  // 0 means no window matched.
  return 0;
}

void X11Windows::watch(XWindowId window) {
  // NextRequest is the serial that the XSelectInput below gets, so only events produced from the
  // subscription onwards count.
  impl_->watched_since[window] = NextRequest(impl_->display);
  XSelectInput(impl_->display, window, PropertyChangeMask | StructureNotifyMask);
  XFlush(impl_->display);
}

std::string X11Windows::title(XWindowId window) {
  std::string text;
  // UTF-8 `_NET_WM_NAME` first, then WM_NAME of any type; empty when neither is set.
  if (impl_->read(window, impl_->net_wm_name, impl_->utf8_string, nullptr, &text)) return text;
  impl_->read(window, XA_WM_NAME, AnyPropertyType, nullptr, &text);
  return text;
}

void X11Windows::set_title(XWindowId window, const std::string& title) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  XChangeProperty(impl_->display, window, impl_->net_wm_name, impl_->utf8_string, 8, PropModeReplace, bytes,
                  static_cast<int>(title.size()));
  // WM_NAME is written with the UTF8_STRING type too, so both properties carry the same bytes.
  XChangeProperty(impl_->display, window, XA_WM_NAME, impl_->utf8_string, 8, PropModeReplace, bytes,
                  static_cast<int>(title.size()));
  XFlush(impl_->display);
}

std::vector<unsigned long> X11Windows::icon_cardinals(std::uint32_t width, std::uint32_t height,
                                                      const std::vector<std::uint8_t>& rgba) const {
  std::vector<unsigned long> data;
  // A buffer shorter than width × height × 4 gives an empty result, e.g. 16×16 needs 1024 bytes;
  // `set_icon` then writes nothing.
  if (rgba.size() < std::size_t{width} * height * 4) return data;
  data.reserve(2 + std::size_t{width} * height);
  data.push_back(width);
  data.push_back(height);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    // RGBA bytes become ARGB cardinals: (10, 20, 30, 255) gives 0xFF0A141E, after the width and
    // height header.
    data.push_back((static_cast<unsigned long>(p[3]) << 24) | (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  return data;
}

void X11Windows::set_icon(XWindowId window, std::uint32_t width, std::uint32_t height,
                          const std::vector<std::uint8_t>& rgba) {
  const auto data = icon_cardinals(width, height, rgba);
  if (data.empty()) return;
  // Format 32 data is passed to Xlib as an array of longs, which is what `icon_cardinals` builds.
  XChangeProperty(impl_->display, window, impl_->net_wm_icon, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  XFlush(impl_->display);
}

// Compares against `icon_cardinals` output including its width and height header; `read` keeps 32
// bits per item, so the values line up.
bool X11Windows::icon_is(XWindowId window, const std::vector<unsigned long>& cardinals) {
  std::vector<unsigned long> now;
  return impl_->read(window, impl_->net_wm_icon, XA_CARDINAL, &now, nullptr) && now == cardinals;
}

void X11Windows::set_min_size(XWindowId window, int width, int height) {
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  long supplied = 0;
  // Merges into the existing hints so other fields and flags survive; only the minimum size is
  // replaced.
  XGetWMNormalHints(impl_->display, window, hints, &supplied);
  hints->flags |= PMinSize;
  hints->min_width = width;
  hints->min_height = height;
  XSetWMNormalHints(impl_->display, window, hints);
  XFree(hints);
  XFlush(impl_->display);
}

void X11Windows::set_state(XWindowId window, State state, bool on) {
  // Any state other than the first three falls through to skip-pager.
  const Atom which = state == State::kAbove              ? impl_->above
                     : state == State::kDemandsAttention ? impl_->attention
                     : state == State::kSkipTaskbar      ? impl_->skip_taskbar
                                                         : impl_->skip_pager;
  // _NET_WM_STATE: 1 add, 0 remove; source 2, a pager acting for the user.
  impl_->client_message(window, impl_->net_wm_state, on ? 1 : 0, static_cast<long>(which), 0, 2);
  XFlush(impl_->display);
}

void X11Windows::minimize(XWindowId window) {
  // XIconifyWindow asks the window manager to iconify the window, so the result shows up later as
  // a WM_STATE change.
  XIconifyWindow(impl_->display, window, DefaultScreen(impl_->display));
  XFlush(impl_->display);
}

void X11Windows::activate(XWindowId window) {
  // Source 2 and CurrentTime as the timestamp, the same pager-style request as in `set_state`.
  impl_->client_message(window, impl_->net_active_window, 2, CurrentTime, 0, 0);
  XFlush(impl_->display);
}

XWindowId X11Windows::active_window() {
  std::vector<unsigned long> active;
  // 0 when no window manager publishes an active window or none is focused.
  if (!impl_->read(impl_->root, impl_->net_active_window, XA_WINDOW, &active, nullptr) || active.empty()) return 0;
  return active[0];
}

// Only a window manager sets WM_STATE, so without one this is always false.
bool X11Windows::is_minimized(XWindowId window) {
  std::vector<unsigned long> state;
  // WM_STATE 3: iconic.
  return impl_->read(window, impl_->wm_state, impl_->wm_state, &state, nullptr) && !state.empty() && state[0] == 3;
}

bool X11Windows::is_mapped(XWindowId window) {
  XWindowAttributes attributes;
  // IsViewable also needs every ancestor mapped; a failed query, e.g. for a destroyed window,
  // gives false.
  return XGetWindowAttributes(impl_->display, window, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace ql::platform::chromium
