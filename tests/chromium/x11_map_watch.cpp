// Watches the X server for `duration_ms` and prints, as JSON, how long any managed top-level
// window was mapped, and how long a mapped one lay (partly) on the screen:
// {"mapped_ms": total, "shown_ms": total on the screen, "maps": count, "names": [...]}, the names
// being those of the managed windows mapped. A window that keeps
// away from the window manager (override-redirect) counts too while it is on the screen, unless
// it is small (a menu or tooltip); it counts no map. Started before a program that must show
// nothing, it measures that program's flash.
#include <X11/Xlib.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

// The name of `w` or of the first named window below it (a window manager's frame holds its
// client).
std::string name_below(Display* display, Window w) {
  char* name = nullptr;
  if (XFetchName(display, w, &name) && name != nullptr) {
    std::string text(name);
    XFree(name);
    return text;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  std::string found;
  if (XQueryTree(display, w, &root, &parent, &children, &n) && children != nullptr) {
    for (unsigned int i = 0; i < n && found.empty(); ++i) found = name_below(display, children[i]);
    XFree(children);
  }
  return found;
}

// A window gone before it was looked at is no error here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

int main(int argc, char** argv) {
  const long duration_ms = argc > 1 ? std::atol(argv[1]) : 5000;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  XSetErrorHandler(ignore_x_error);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now(), end = start + std::chrono::milliseconds(duration_ms);
  const int screen_w = DisplayWidth(display, DefaultScreen(display));
  const int screen_h = DisplayHeight(display, DefaultScreen(display));
  auto on_screen = [&](int x, int y, int w, int h) {
    return x < screen_w && y < screen_h && x + w > 0 && y + h > 0;
  };
  // Smaller override-redirect windows are menus, tooltips and the like.
  constexpr int kLargeSide = 100;
  struct Mapped {
    bool managed = true;
    Clock::time_point since;
    bool shown = false;
    Clock::time_point shown_since;
  };
  std::map<Window, Mapped> mapped;
  double total_ms = 0, shown_ms = 0;
  int maps = 0;
  std::string names;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  auto set_shown = [&](Mapped& m, bool shown, Clock::time_point at) {
    if (m.shown && !shown) shown_ms += ms(m.shown_since, at);
    if (!m.shown && shown) m.shown_since = at;
    m.shown = shown;
  };
  auto close_interval = [&](Window w, Clock::time_point at) {
    auto it = mapped.find(w);
    if (it == mapped.end()) return;
    if (it->second.managed) total_ms += ms(it->second.since, at);
    set_shown(it->second, false, at);
    mapped.erase(it);
  };
  while (Clock::now() < end) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      const auto now = Clock::now();
      if (e.type == MapNotify && e.xmap.event == root) {
        XWindowAttributes a;
        const bool known = XGetWindowAttributes(display, e.xmap.window, &a);
        const bool managed = !e.xmap.override_redirect;
        if (!managed && (!known || a.width < kLargeSide || a.height < kLargeSide)) continue;
        Mapped& m = mapped[e.xmap.window];
        m.managed = managed;
        m.since = now;
        set_shown(m, known && on_screen(a.x, a.y, a.width, a.height), now);
        if (managed) {
          maps++;
          names += (names.empty() ? "\"" : ", \"");
          for (char c : name_below(display, e.xmap.window)) {
            if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) names += c;
          }
          names += '"';
        }
      } else if (e.type == ConfigureNotify && e.xconfigure.event == root) {
        auto it = mapped.find(e.xconfigure.window);
        const XConfigureEvent& c = e.xconfigure;
        if (it != mapped.end()) set_shown(it->second, on_screen(c.x, c.y, c.width, c.height), now);
      } else if (e.type == UnmapNotify && e.xunmap.event == root) {
        close_interval(e.xunmap.window, now);
      } else if (e.type == DestroyNotify && e.xdestroywindow.event == root) {
        close_interval(e.xdestroywindow.window, now);
      }
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(display), &fds);
    timeval tv{0, 2000};
    select(ConnectionNumber(display) + 1, &fds, nullptr, nullptr, &tv);
  }
  const auto now = Clock::now();
  while (!mapped.empty()) close_interval(mapped.begin()->first, now);
  std::printf("{\"mapped_ms\": %.1f, \"shown_ms\": %.1f, \"maps\": %d, \"names\": [%s]}\n",
              total_ms, shown_ms, maps, names.c_str());
  XCloseDisplay(display);
  return 0;
}
