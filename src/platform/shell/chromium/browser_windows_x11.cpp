#include "platform/shell/chromium/browser_windows_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <map>
#include <set>

#include "platform/desktop/x11/errors_x11.h"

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

// Catches the windows of one process on a connection and thread of its own: the shell's main
// thread may wait on the browser exactly while the browser makes its window, and the catch must
// come before the window manager sees the window's map.
class WindowCatcher {
 public:
  WindowCatcher(pid_t pid, std::function<void(Window, std::pair<int, int>)> on_held)
      : hold_pid(pid), on_held_(std::move(on_held)) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    x11::adopt_display(display);
    root = DefaultRootWindow(display);
    net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    wm_state = XInternAtom(display, "WM_STATE", False);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    thread_ = std::thread([this] { run(); });
  }
  ~WindowCatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display) {
      x11::forget_display(display);
      XCloseDisplay(display);
    }
  }

 private:
  void run() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_ && hold_pid != 0 && std::chrono::steady_clock::now() < give_up) {
      while (XPending(display) > 0 && hold_pid != 0) {
        XEvent e;
        XNextEvent(display, &e);
        on_hold_event(e);
      }
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    if (hold_pid != 0) stop_catching();
  }

  bool read_longs(Window w, Atom property, Atom type, std::vector<unsigned long>& out) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, property, 0, 64, False, type, &actual, &format, &count,
                           &after, &data) != Success) {
      return false;
    }
    XBuffer owned(data);
    if (data == nullptr || actual == None || format != 32) return false;
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
    return true;
  }

  bool owned_by(Window w, pid_t pid) {
    std::vector<unsigned long> pids;
    return read_longs(w, net_wm_pid, XA_CARDINAL, pids) && !pids.empty() &&
           static_cast<pid_t>(pids[0] & 0xffffffffUL) == pid;
  }

  // Takes `w` away from the window manager before its first map, unless that came already.
  // The browser makes several top-level windows that are never mapped (a group leader, helper
  // windows): each is caught, and the first one mapped is the one held.
  void catch_window(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsUnmapped) return;
    std::vector<unsigned long> state;
    if (read_longs(w, wm_state, wm_state, state)) return;  // already managed
    caught[w] = {a.x, a.y};
    XSetWindowAttributes set{};
    set.override_redirect = True;
    XChangeWindowAttributes(display, w, CWOverrideRedirect, &set);
    // Far off the screen for the moment between the browser's map and the unmap.
    XMoveWindow(display, w, -30000, -30000);
    XFlush(display);
  }

 public:
  // Gives a caught window back to the window manager's rules, where it was created.
  static void let_go(Display* display, Window w, std::pair<int, int> at) {
    XSetWindowAttributes set{};
    set.override_redirect = False;
    XChangeWindowAttributes(display, w, CWOverrideRedirect, &set);
    XMoveWindow(display, w, at.first, at.second);
    XDeleteProperty(display, w, XInternAtom(display, "WM_STATE", False));
    XDeleteProperty(display, w, XInternAtom(display, "_NET_WM_STATE", False));
  }

 private:
  void stop_catching() {
    hold_pid = 0;
    unknown_owner.clear();
    for (const auto& [w, at] : caught) {
      if (w != held) let_go(display, w, at);
    }
    caught.clear();
    XSelectInput(display, root, NoEventMask);
    XFlush(display);
  }

  // Root substructure events while a window is to be held; true when `e` was one.
  bool on_hold_event(const XEvent& e) {
    if (e.type == CreateNotify && e.xcreatewindow.parent == root) {
      if (hold_pid == 0 || e.xcreatewindow.override_redirect) return true;
      const Window w = e.xcreatewindow.window;
      XSelectInput(display, w, PropertyChangeMask | StructureNotifyMask);
      if (owned_by(w, hold_pid)) {
        catch_window(w);
      } else {
        unknown_owner.insert(w);
      }
      return true;
    }
    if (e.type == PropertyNotify && e.xproperty.atom == net_wm_pid &&
        unknown_owner.contains(e.xproperty.window)) {
      const Window w = e.xproperty.window;
      unknown_owner.erase(w);
      if (hold_pid != 0 && owned_by(w, hold_pid)) catch_window(w);
      return true;
    }
    if (e.type == MapNotify && (e.xmap.window == held || caught.contains(e.xmap.window))) {
      if (held == 0) {
        held = e.xmap.window;
        on_held_(held, caught[held]);
        stop_catching();
      }
      if (e.xmap.window == held) {
        XUnmapWindow(display, held);
        // What a window manager writes on a minimised window: the browser reads it and
        // tells its page that it is hidden.
        const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
        XChangeProperty(display, held, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden), 1);
        const long iconic[2] = {IconicState, None};
        XChangeProperty(display, held, wm_state, wm_state, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(iconic), 2);
      }
      XFlush(display);
      return true;
    }
    if (e.type == DestroyNotify) {
      unknown_owner.erase(e.xdestroywindow.window);
      caught.erase(e.xdestroywindow.window);
    }
    return false;
  }

  Display* display = nullptr;
  Window root = 0;
  Atom net_wm_pid = 0, wm_state = 0;
  pid_t hold_pid;
  std::set<Window> unknown_owner;
  std::map<Window, std::pair<int, int>> caught;  // where each was created
  Window held = 0;
  std::function<void(Window, std::pair<int, int>)> on_held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct X11Windows::Impl {
  Display* display = nullptr;
  Window root = 0;
  std::function<void(XWindowChange, XWindowId)> on_event;
  // Watched windows and the first request after which their events count. A window id is
  // reused once its owner is gone (a browser started anew takes the old one's slot), so
  // events still queued for the old window would otherwise reach the new one.
  std::map<Window, unsigned long> watched_since;
  Atom net_wm_name, utf8_string, net_wm_icon, net_wm_pid, net_client_list, net_active_window,
      net_wm_state, wm_state, above, attention, skip_taskbar, skip_pager;
  // The held window and where it was created (see `WindowCatcher`).
  std::mutex held_lock;  // Guards held, held_at.
  Window held = 0;
  std::pair<int, int> held_at;
  std::unique_ptr<WindowCatcher> catcher;

  Atom atom(const char* name) { return XInternAtom(display, name, False); }

  // The items of a property of `format` 32 (as longs) or 8 (as bytes), or nothing.
  bool read(Window w, Atom property, Atom type, std::vector<unsigned long>* longs,
            std::string* bytes) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, property, 0, 1 << 24, False, type, &actual, &format, &count,
                           &after, &data) != Success) {
      return false;
    }
    XBuffer owned(data);
    if (data == nullptr || actual == None) return false;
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

  std::vector<Window> candidates() {
    std::vector<unsigned long> list;
    if (read(root, net_client_list, XA_WINDOW, &list, nullptr)) {
      std::vector<Window> out(list.begin(), list.end());
      std::lock_guard g(held_lock);
      if (held != 0) out.push_back(held);
      return out;
    }
    // No window manager: the browser's windows are children of the root.
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(display, root, &r, &parent, &children, &n) && children) {
      out.assign(children, children + n);
      XFree(children);
    }
    return out;
  }
};

std::unique_ptr<X11Windows> X11Windows::open(
    std::function<void(XWindowChange, XWindowId)> on_event) {
  XSetErrorHandler(ignore_x_error);
  x11::install_error_handlers();
  Display* display = XOpenDisplay(nullptr);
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
  XSelectInput(display, impl->root, PropertyChangeMask);
  XFlush(display);
  return std::unique_ptr<X11Windows>(new X11Windows(std::move(impl)));
}

X11Windows::X11Windows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Windows::~X11Windows() {
  x11::forget_display(impl_->display);
  XCloseDisplay(impl_->display);
}

int X11Windows::fd() const { return ConnectionNumber(impl_->display); }
bool X11Windows::queued() const { return XEventsQueued(impl_->display, QueuedAlready) > 0; }
void X11Windows::flush() { XFlush(impl_->display); }

void X11Windows::dispatch() {
  while (XPending(impl_->display) > 0) {
    XEvent e;
    XNextEvent(impl_->display, &e);
    if (e.xany.window != impl_->root) {
      auto it = impl_->watched_since.find(e.xany.window);
      if (it != impl_->watched_since.end() && e.xany.serial < it->second) continue;
    }
    switch (e.type) {
      case PropertyNotify:
        if (e.xproperty.window == impl_->root) {
          if (e.xproperty.atom == impl_->net_active_window)
            impl_->on_event(XWindowChange::kActiveWindow, 0);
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
        if (std::lock_guard g(impl_->held_lock); e.xdestroywindow.window == impl_->held)
          impl_->held = 0;
        impl_->watched_since.erase(e.xdestroywindow.window);
        impl_->on_event(XWindowChange::kGone, e.xdestroywindow.window);
        break;
      default:
        break;
    }
  }
}

void X11Windows::hold_next_window(pid_t pid) {
  impl_->catcher.reset();
  Impl* impl = impl_.get();
  impl_->catcher = std::make_unique<WindowCatcher>(pid, [impl](Window w, std::pair<int, int> at) {
    std::lock_guard g(impl->held_lock);
    impl->held = w;
    impl->held_at = at;
  });
}

bool X11Windows::is_held(XWindowId window) const {
  std::lock_guard g(impl_->held_lock);
  return window != 0 && window == impl_->held;
}

void X11Windows::release(XWindowId window) {
  std::pair<int, int> at;
  {
    std::lock_guard g(impl_->held_lock);
    if (window == 0 || window != impl_->held) return;
    impl_->held = 0;
    at = impl_->held_at;
  }
  impl_->catcher.reset();
  WindowCatcher::let_go(impl_->display, window, at);
  XMapWindow(impl_->display, window);
  XFlush(impl_->display);
}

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
    if (shown == title || shown.starts_with(title + " ")) return w;
    std::string wm_class;
    if (impl_->read(w, XA_WM_CLASS, XA_STRING, nullptr, &wm_class) &&
        wm_class.find(title) != std::string::npos) {
      return w;
    }
  }
  return 0;
}

void X11Windows::watch(XWindowId window) {
  impl_->watched_since[window] = NextRequest(impl_->display);
  XSelectInput(impl_->display, window, PropertyChangeMask | StructureNotifyMask);
  XFlush(impl_->display);
}

std::string X11Windows::title(XWindowId window) {
  std::string text;
  if (impl_->read(window, impl_->net_wm_name, impl_->utf8_string, nullptr, &text)) return text;
  impl_->read(window, XA_WM_NAME, AnyPropertyType, nullptr, &text);
  return text;
}

void X11Windows::set_title(XWindowId window, const std::string& title) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
  XChangeProperty(impl_->display, window, impl_->net_wm_name, impl_->utf8_string, 8,
                  PropModeReplace, bytes, static_cast<int>(title.size()));
  XChangeProperty(impl_->display, window, XA_WM_NAME, impl_->utf8_string, 8, PropModeReplace, bytes,
                  static_cast<int>(title.size()));
  XFlush(impl_->display);
}

std::vector<unsigned long> X11Windows::icon_cardinals(std::uint32_t width, std::uint32_t height,
                                                      const std::vector<std::uint8_t>& rgba) const {
  std::vector<unsigned long> data;
  if (rgba.size() < std::size_t{width} * height * 4) return data;
  data.reserve(2 + std::size_t{width} * height);
  data.push_back(width);
  data.push_back(height);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    data.push_back((static_cast<unsigned long>(p[3]) << 24) |
                   (static_cast<unsigned long>(p[0]) << 16) |
                   (static_cast<unsigned long>(p[1]) << 8) | p[2]);
  }
  return data;
}

void X11Windows::set_icon(XWindowId window, std::uint32_t width, std::uint32_t height,
                          const std::vector<std::uint8_t>& rgba) {
  const auto data = icon_cardinals(width, height, rgba);
  if (data.empty()) return;
  XChangeProperty(impl_->display, window, impl_->net_wm_icon, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()));
  XFlush(impl_->display);
}

bool X11Windows::icon_is(XWindowId window, const std::vector<unsigned long>& cardinals) {
  std::vector<unsigned long> now;
  return impl_->read(window, impl_->net_wm_icon, XA_CARDINAL, &now, nullptr) && now == cardinals;
}

void X11Windows::set_min_size(XWindowId window, int width, int height) {
  XSizeHints* hints = XAllocSizeHints();
  if (hints == nullptr) return;
  long supplied = 0;
  XGetWMNormalHints(impl_->display, window, hints, &supplied);
  hints->flags |= PMinSize;
  hints->min_width = width;
  hints->min_height = height;
  XSetWMNormalHints(impl_->display, window, hints);
  XFree(hints);
  XFlush(impl_->display);
}

void X11Windows::set_state(XWindowId window, State state, bool on) {
  const Atom which = state == State::kAbove              ? impl_->above
                     : state == State::kDemandsAttention ? impl_->attention
                     : state == State::kSkipTaskbar      ? impl_->skip_taskbar
                                                         : impl_->skip_pager;
  // _NET_WM_STATE: 1 add, 0 remove; source 2, a pager acting for the user.
  impl_->client_message(window, impl_->net_wm_state, on ? 1 : 0, static_cast<long>(which), 0, 2);
  XFlush(impl_->display);
}

void X11Windows::minimize(XWindowId window) {
  XIconifyWindow(impl_->display, window, DefaultScreen(impl_->display));
  XFlush(impl_->display);
}

void X11Windows::activate(XWindowId window) {
  impl_->client_message(window, impl_->net_active_window, 2, CurrentTime, 0, 0);
  XFlush(impl_->display);
}

XWindowId X11Windows::active_window() {
  std::vector<unsigned long> active;
  if (!impl_->read(impl_->root, impl_->net_active_window, XA_WINDOW, &active, nullptr) ||
      active.empty())
    return 0;
  return active[0];
}

bool X11Windows::is_minimized(XWindowId window) {
  std::vector<unsigned long> state;
  // WM_STATE 3: iconic.
  return impl_->read(window, impl_->wm_state, impl_->wm_state, &state, nullptr) && !state.empty() &&
         state[0] == 3;
}

bool X11Windows::is_mapped(XWindowId window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(impl_->display, window, &attributes) &&
         attributes.map_state == IsViewable;
}

}  // namespace ql::platform::chromium
