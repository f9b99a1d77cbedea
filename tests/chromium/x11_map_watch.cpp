// Watches the X server for `duration_ms` and prints, as JSON, how long any managed top-level
// window was mapped: {"mapped_ms": total, "maps": count}. Started before a program that must
// show nothing, it measures that program's flash.
#include <X11/Xlib.h>
#include <sys/select.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

int main(int argc, char** argv) {
  const long duration_ms = argc > 1 ? std::atol(argv[1]) : 5000;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now(), end = start + std::chrono::milliseconds(duration_ms);
  std::map<Window, Clock::time_point> mapped;
  double total_ms = 0;
  int maps = 0;
  auto close_interval = [&](Window w, Clock::time_point at) {
    auto it = mapped.find(w);
    if (it == mapped.end()) return;
    total_ms += std::chrono::duration<double, std::milli>(at - it->second).count();
    mapped.erase(it);
  };
  while (Clock::now() < end) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      const auto now = Clock::now();
      if (e.type == MapNotify && e.xmap.event == root && !e.xmap.override_redirect) {
        mapped.emplace(e.xmap.window, now);
        maps++;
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
  std::printf("{\"mapped_ms\": %.1f, \"maps\": %d}\n", total_ms, maps);
  XCloseDisplay(display);
  return 0;
}
