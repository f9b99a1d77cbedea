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

// Watches the top-level windows of the browser process on a connection and thread of its own:
// the shell's main thread may wait on the browser exactly while the browser makes a window, and
// a window must be taken before the window manager sees its map.
//
// A window of the browser is judged by its properties, which the browser writes between making
// it and mapping it (hundreds of milliseconds on its own windows):
// - a dialog (WM_TRANSIENT_FOR, or a window type other than normal: a file chooser, say) and a
//   window the program expects to be shown are left to the window manager;
// - a window the program expects hidden is held: override-redirect and off the screen, unmapped
//   at each map and marked iconic, until the shell releases it;
// - any other normal window is the browser's own (a tabbed window, the developer tools, the task
//   manager, opened by its keyboard shortcuts): taken off the screen in the same way, unmapped at
//   its map and asked to close (WM_DELETE_WINDOW); asked also when it is not mapped soon after
//   it was judged (the browser now and then never maps a task manager it made, which then
//   lingered unmapped).
// Windows are taken (override-redirect, far off the screen) as soon as they look like one of the
// last two, and given back if a later property says otherwise; one mapped before it was judged
// is judged at its map.
//
// Lifetime: the thread runs from construction until destruction. `expect`, `is_held`,
// `held_windows` and `take_held` may be called from any thread.
class WindowCatcher {
 public:
  using Position = std::pair<int, int>;

  explicit WindowCatcher(pid_t pid) : pid_(pid) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    x11::adopt_display(display);
    root = DefaultRootWindow(display);
    net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    wm_state = XInternAtom(display, "WM_STATE", False);
    wm_class = XA_WM_CLASS;
    wm_transient_for = XA_WM_TRANSIENT_FOR;
    net_wm_window_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    type_normal = XInternAtom(display, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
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
  WindowCatcher(const WindowCatcher&) = delete;
  WindowCatcher& operator=(const WindowCatcher&) = delete;

  // Windows whose class holds `nonce` (the address they were opened with) are the program's:
  // shown by the window manager, or held when `hidden`.
  void expect(const std::string& nonce, bool hidden) {
    std::lock_guard g(lock_);
    const auto now = std::chrono::steady_clock::now();
    // A window that never came is not waited for for ever.
    std::erase_if(expected_, [&](const Expected& e) { return e.until < now; });
    expected_.push_back({nonce, hidden, now + kExpectFor});
  }
  bool is_held(Window w) {
    std::lock_guard g(lock_);
    return held_.contains(w);
  }
  std::vector<Window> held_windows() {
    std::lock_guard g(lock_);
    std::vector<Window> out;
    for (const auto& [w, at] : held_) out.push_back(w);
    return out;
  }
  // Stops holding `w`; where it was created, or nothing when it was not held.
  std::optional<Position> take_held(Window w) {
    std::lock_guard g(lock_);
    auto it = held_.find(w);
    if (it == held_.end()) return std::nullopt;
    const Position at = it->second;
    held_.erase(it);
    released_.insert(w);
    return at;
  }

  // Gives a caught window back to the window manager's rules, where it was created.
  static void let_go(Display* display, Window w, Position at) {
    XSetWindowAttributes set{};
    set.override_redirect = False;
    XChangeWindowAttributes(display, w, CWOverrideRedirect, &set);
    XMoveWindow(display, w, at.first, at.second);
    XDeleteProperty(display, w, XInternAtom(display, "WM_STATE", False));
    XDeleteProperty(display, w, XInternAtom(display, "_NET_WM_STATE", False));
  }

 private:
  static constexpr auto kExpectFor = std::chrono::seconds(120);
  static constexpr auto kCloseAgainAfter = std::chrono::seconds(1);
  // How long the browser has to map a window of its own before it is asked to close unmapped.
  // Its windows map within a few hundred milliseconds of their last property.
  static constexpr auto kCloseUnmappedAfter = std::chrono::seconds(2);
  // Where a caught window waits: far off the screen for the moment between the browser's map
  // and the unmap.
  static constexpr int kAway = -30000;
  enum class Verdict { kUnknown, kLeave, kHold, kForeign };
  struct Expected {
    std::string nonce;
    bool hidden;
    std::chrono::steady_clock::time_point until;
  };

  void run() {
    while (!stop_) {
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        on_event(e);
      }
      close_again();
      pollfd p{ConnectionNumber(display), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
  }

  // A property's items as Xlib hands them over (32-bit items as longs), with their format; nothing
  // when `w` has no such property. `length`: how many 32-bit units to read at most.
  std::optional<std::pair<int, std::string>> read_raw(Window w, Atom property, Atom type,
                                                      long length) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, property, 0, length, False, type, &actual, &format, &count,
                           &after, &data) != Success) {
      return std::nullopt;
    }
    XBuffer owned(data);
    if (actual == None) return std::nullopt;
    const std::size_t item = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    std::string bytes;
    if (data != nullptr) bytes.assign(reinterpret_cast<const char*>(data), count * item);
    return std::pair{format, std::move(bytes)};
  }

  bool read_longs(Window w, Atom property, Atom type, std::vector<unsigned long>& out) {
    auto raw = read_raw(w, property, type, 64);
    if (!raw || raw->first != 32) return false;
    out.resize(raw->second.size() / sizeof(unsigned long));
    std::memcpy(out.data(), raw->second.data(), out.size() * sizeof(unsigned long));
    return true;
  }

  bool has_property(Window w, Atom property) {
    return read_raw(w, property, AnyPropertyType, 0).has_value();
  }

  std::string class_of(Window w) {
    auto raw = read_raw(w, wm_class, XA_STRING, 1024);
    return raw && raw->first == 8 ? raw->second : std::string();
  }

  std::optional<pid_t> owner(Window w) {
    std::vector<unsigned long> pids;
    if (!read_longs(w, net_wm_pid, XA_CARDINAL, pids) || pids.empty()) return std::nullopt;
    return static_cast<pid_t>(pids[0] & 0xffffffffUL);
  }

  // What `w`'s properties say it is, so far. The browser may make more than one window of the
  // class of a window the program expects (a window it makes anew): each is the program's.
  Verdict judge(Window w) {
    if (has_property(w, wm_transient_for)) return Verdict::kLeave;
    std::vector<unsigned long> types;
    if (!read_longs(w, net_wm_window_type, XA_ATOM, types) || types.empty())
      return Verdict::kUnknown;
    if (types[0] != type_normal) return Verdict::kLeave;
    const std::string wm_class_text = class_of(w);
    std::lock_guard g(lock_);
    for (const Expected& e : expected_) {
      if (wm_class_text.find(e.nonce) == std::string::npos) continue;
      if (!e.hidden) return Verdict::kLeave;
      held_.emplace(w, Position{});
      return Verdict::kHold;
    }
    if (held_.contains(w)) return Verdict::kHold;
    return Verdict::kForeign;
  }

  // Takes `w` away from the window manager before its first map, unless that came already.
  bool take(Window w) {
    if (caught_.contains(w)) return true;
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsUnmapped) return false;
    std::vector<unsigned long> state;
    if (read_longs(w, wm_state, wm_state, state)) return false;  // already managed
    caught_[w] = {a.x, a.y};
    XSetWindowAttributes set{};
    set.override_redirect = True;
    XChangeWindowAttributes(display, w, CWOverrideRedirect, &set);
    XMoveWindow(display, w, kAway, kAway);
    XFlush(display);
    return true;
  }

  // A caught window the browser placed itself: noted as where it goes, and off the screen again.
  void on_configure(const XConfigureEvent& c) {
    auto it = caught_.find(c.window);
    if (it == caught_.end() || (c.x == kAway && c.y == kAway)) return;
    it->second = {c.x, c.y};
    {
      std::lock_guard g(lock_);
      if (auto held = held_.find(c.window); held != held_.end()) held->second = it->second;
    }
    XMoveWindow(display, c.window, kAway, kAway);
    XFlush(display);
  }

  // Judges a window of the browser anew after a property changed, before its map.
  void review(Window w) {
    const Verdict verdict = judge(w);
    if (verdict == Verdict::kUnknown) return;
    if (verdict == Verdict::kLeave) {
      watched_.erase(w);
      unmapped_.erase(w);
      if (auto it = caught_.find(w); it != caught_.end()) {
        let_go(display, w, it->second);
        caught_.erase(it);
        XFlush(display);
      }
      return;
    }
    if (!take(w)) return;
    if (verdict == Verdict::kHold) {
      unmapped_.erase(w);
      std::lock_guard g(lock_);
      if (auto it = held_.find(w); it != held_.end()) it->second = caught_[w];
    } else if (!closing_.contains(w)) {
      unmapped_.try_emplace(w, std::chrono::steady_clock::now() + kCloseUnmappedAfter);
    }
  }

  // True when the shell has given `w` to the window manager since: it is no longer watched.
  bool released(Window w) {
    {
      std::lock_guard g(lock_);
      if (released_.erase(w) == 0) return false;
    }
    watched_.erase(w);
    caught_.erase(w);
    unmapped_.erase(w);
    return true;
  }

  void on_map(Window w) {
    unmapped_.erase(w);
    const Verdict verdict = judge(w);
    const auto it = caught_.find(w);
    const bool caught = it != caught_.end();
    if (verdict == Verdict::kHold && !caught) {
      // Mapped before it could be taken: the window manager has it, and the shell minimises it.
      watched_.erase(w);
      std::lock_guard g(lock_);
      held_.erase(w);
      return;
    }
    if (verdict == Verdict::kLeave || verdict == Verdict::kUnknown) {
      // A window given to the window manager after all: mapped unmanaged, off the screen.
      watched_.erase(w);
      if (caught) {
        XUnmapWindow(display, w);
        let_go(display, w, it->second);
        caught_.erase(it);
        XMapWindow(display, w);
        XFlush(display);
      }
      return;
    }
    XUnmapWindow(display, w);
    if (verdict == Verdict::kHold) {
      {
        std::lock_guard g(lock_);
        if (auto held = held_.find(w); held != held_.end() && caught) held->second = it->second;
      }
      // What a window manager writes on a minimised window: the browser reads it and tells
      // its page that it is hidden.
      const Atom hidden = XInternAtom(display, "_NET_WM_STATE_HIDDEN", False);
      XChangeProperty(display, w, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&hidden), 1);
      const long iconic[2] = {IconicState, None};
      XChangeProperty(display, w, wm_state, wm_state, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(iconic), 2);
    } else if (!closing_.contains(w)) {
      // Not one of the program's windows: it goes, without ever being shown.
      ask_to_close(w);
    }
    XFlush(display);
  }

  // Sends `w` WM_DELETE_WINDOW. A window that has only just been made may drop the request (the
  // task manager does, now and then), so it is asked again until it is gone.
  void ask_to_close(Window w) {
    closing_[w] = std::chrono::steady_clock::now() + kCloseAgainAfter;
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = w;
    close.xclient.message_type = wm_protocols;
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(wm_delete_window);
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, w, False, NoEventMask, &close);
  }

  // Asks again the windows asked to close that are still there, and for the first time the
  // browser's own windows it has not mapped in time.
  void close_again() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Window> due;
    for (const auto& [w, when] : closing_)
      if (when <= now) due.push_back(w);
    for (auto it = unmapped_.begin(); it != unmapped_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = unmapped_.erase(it);
      } else {
        ++it;
      }
    }
    for (Window w : due) ask_to_close(w);
    if (!due.empty()) XFlush(display);
  }

  void on_event(const XEvent& e) {
    switch (e.type) {
      case CreateNotify: {
        if (e.xcreatewindow.parent != root || e.xcreatewindow.override_redirect) return;
        const Window w = e.xcreatewindow.window;
        XSelectInput(display, w, PropertyChangeMask | StructureNotifyMask);
        if (const auto pid = owner(w)) {
          if (*pid == pid_) {
            watched_.insert(w);
            review(w);
          }
        } else {
          unknown_owner_.insert(w);
        }
        return;
      }
      case PropertyNotify: {
        const Window w = e.xproperty.window;
        if (released(w)) return;
        if (unknown_owner_.contains(w)) {
          if (e.xproperty.atom != net_wm_pid) return;
          unknown_owner_.erase(w);
          if (owner(w) != pid_) return;
          watched_.insert(w);
        } else if (!watched_.contains(w)) {
          return;
        }
        const Atom a = e.xproperty.atom;
        if (a == net_wm_pid || a == wm_class || a == wm_transient_for || a == net_wm_window_type)
          review(w);
        return;
      }
      case MapNotify:
        // Each map once: as seen by the window itself (the root sees its children's maps too).
        if (e.xmap.event == e.xmap.window && !released(e.xmap.window) &&
            watched_.contains(e.xmap.window))
          on_map(e.xmap.window);
        return;
      case ConfigureNotify:
        if (e.xconfigure.event == e.xconfigure.window) on_configure(e.xconfigure);
        return;
      case DestroyNotify: {
        const Window w = e.xdestroywindow.window;
        unknown_owner_.erase(w);
        watched_.erase(w);
        caught_.erase(w);
        closing_.erase(w);
        unmapped_.erase(w);
        std::lock_guard g(lock_);
        held_.erase(w);
        released_.erase(w);
        return;
      }
      default:
        return;
    }
  }

 public:
  Display* display = nullptr;

 private:
  const pid_t pid_;
  Window root = 0;
  Atom net_wm_pid = 0, wm_state = 0, wm_class = 0, wm_transient_for = 0, net_wm_window_type = 0,
       type_normal = 0, wm_protocols = 0, wm_delete_window = 0;
  // The catcher's thread only:
  std::set<Window> unknown_owner_;     // top-level windows whose owner is not known yet
  std::set<Window> watched_;           // the browser's windows not given to the manager
  std::map<Window, Position> caught_;  // taken off the screen; where each was created
  // Asked to close, with when to ask again.
  std::map<Window, std::chrono::steady_clock::time_point> closing_;
  // The browser's own windows taken before their map, with when to ask them to close unmapped.
  std::map<Window, std::chrono::steady_clock::time_point> unmapped_;
  std::mutex lock_;  // Guards expected_, held_.
  std::vector<Expected> expected_;
  std::map<Window, Position> held_;  // the program's hidden windows; where each was created
  std::set<Window> released_;        // held windows the shell has given to the window manager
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
  // The browser's windows as it makes them (see `WindowCatcher`); null before the browser runs.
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
      if (catcher) {
        for (Window w : catcher->held_windows()) out.push_back(w);
      }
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
        impl_->watched_since.erase(e.xdestroywindow.window);
        impl_->on_event(XWindowChange::kGone, e.xdestroywindow.window);
        break;
      default:
        break;
    }
  }
}

void X11Windows::watch_browser(pid_t pid) {
  impl_->catcher.reset();
  impl_->catcher = std::make_unique<WindowCatcher>(pid);
  if (impl_->catcher->display == nullptr) impl_->catcher.reset();
}

void X11Windows::expect(const std::string& nonce, Arrival arrival) {
  if (impl_->catcher) impl_->catcher->expect(nonce, arrival == Arrival::kHidden);
}

bool X11Windows::is_held(XWindowId window) const {
  return window != 0 && impl_->catcher && impl_->catcher->is_held(window);
}

void X11Windows::release(XWindowId window) {
  if (window == 0 || !impl_->catcher) return;
  const auto at = impl_->catcher->take_held(window);
  if (!at) return;
  WindowCatcher::let_go(impl_->display, window, *at);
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
