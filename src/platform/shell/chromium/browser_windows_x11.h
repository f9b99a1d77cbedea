// What the program does to the browser's top-level windows through the X server: find them,
// keep every window but the program's own off the screen, keep their title and icon, ask the
// window manager for states (above, attention, skip the taskbar), activate them, and report
// focus, size and minimise changes.
//
// The browser has no protocol call for these; they are the window manager's business, asked
// for with EWMH client messages as any pager would. Wraps Xlib (libx11-dev).
//
// Thread: the shell's main thread only (the watch of the browser's new windows runs inside, on
// an X connection and thread of its own). The main loop calls `dispatch` when the connection's
// descriptor (`fd`) is readable or when events already wait in Xlib's queue (`queued`): any
// call that reads a reply also reads the events before it, which then never make the
// descriptor readable again. `on_event` runs inside `dispatch`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ql::platform::chromium {

using XWindowId = unsigned long;

enum class XWindowChange {
  kActiveWindow,  // the focused top-level window changed (`window` is 0)
  kResized,       // a watched window's size changed
  kStateChanged,  // a watched window was minimised or restored
  kTitle,         // a watched window's title changed (someone else wrote it)
  kIcon,          // a watched window's icon changed
  kGone,          // a watched window was destroyed
};

class X11Windows {
 public:
  // Connects to $DISPLAY. Nothing without a display.
  static std::unique_ptr<X11Windows> open(std::function<void(XWindowChange, XWindowId)> on_event);
  ~X11Windows();
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  int fd() const;
  bool queued() const;
  void dispatch();

  // A top-level client window of process `pid` whose title is `name` (or begins with it and a
  // blank), or whose class holds `name`; or 0.
  XWindowId find(pid_t pid, const std::string& name);
  // Watches `window` for the changes above.
  void watch(XWindowId window);

  std::string title(XWindowId window);
  void set_title(XWindowId window, const std::string& title);
  // `rgba`: width × height pixels, four bytes each (red, green, blue, alpha).
  void set_icon(XWindowId window, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint8_t>& rgba);
  bool icon_is(XWindowId window, const std::vector<unsigned long>& cardinals);
  std::vector<unsigned long> icon_cardinals(std::uint32_t width, std::uint32_t height,
                                            const std::vector<std::uint8_t>& rgba) const;
  void set_min_size(XWindowId window, int width, int height);

  // Watches the top-level windows that process `pid` (the browser) makes from now on, for
  // the rest of its run (replacing an earlier watch). The program's windows (`expect`) and the
  // browser's dialogs go to the window manager; the program's hidden windows are held; every
  // other window of the browser (a tabbed window, the developer tools or the task manager,
  // opened by the browser's own keyboard shortcuts) never reaches the screen and is closed.
  // A window is judged by the properties the browser gives it before mapping it; one mapped
  // before it could be judged has been seen by the window manager.
  void watch_browser(pid_t pid);
  // A window of the watched browser whose class holds `nonce` (the app window opened with an
  // address holding it) is the program's: shown, or held away from the window manager
  // and off the screen, with no frame ever appearing, until `release`. `find` finds it.
  enum class Arrival { kShown, kHidden };
  void expect(const std::string& nonce, Arrival arrival);
  bool is_held(XWindowId window) const;
  // Hands a held window to the window manager, mapped, where it was created.
  void release(XWindowId window);

  enum class State { kAbove, kDemandsAttention, kSkipTaskbar, kSkipPager };
  void set_state(XWindowId window, State state, bool on);
  void activate(XWindowId window);
  // Asks the window manager to minimise `window` (ICCCM WM_CHANGE_STATE).
  void minimize(XWindowId window);
  XWindowId active_window();
  bool is_minimized(XWindowId window);
  bool is_mapped(XWindowId window);
  void flush();

  struct Impl;

 private:
  explicit X11Windows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ql::platform::chromium
