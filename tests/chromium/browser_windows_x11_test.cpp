// The watch over the browser's new top-level windows, on a real X server: this process stands
// for the browser, making windows with the properties the browser gives its own, its dialogs
// and the program's hidden windows, and sees which of them are asked to close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/chromium/browser_windows_x11.h"
#include "support/child_process.h"
// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ql::platform::chromium {
namespace {

using namespace std::chrono_literals;

// A top-level window as the browser makes one: its process, then its type, class and
// protocols, and (when `transient_for`) the window it belongs to, written before any map.
class BrowserLikeWindow {
 public:
  BrowserLikeWindow(Display* display, const std::string& wm_class, Window transient_for = 0)
      : display_(display) {
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 200, 0, 0, 0);
    const long pid = getpid();
    XChangeProperty(display, window_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(display, False);
    if (transient_for != 0) XSetTransientForHint(display, window_, transient_for);
    const long normal = static_cast<long>(atom("_NET_WM_WINDOW_TYPE_NORMAL"));
    XChangeProperty(display, window_, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&normal), 1);
    XClassHint hint{const_cast<char*>(wm_class.c_str()), const_cast<char*>("Browser")};
    XSetClassHint(display, window_, &hint);
    Atom delete_window = atom("WM_DELETE_WINDOW");
    XSetWMProtocols(display, window_, &delete_window, 1);
    XSync(display, False);
  }
  ~BrowserLikeWindow() {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
  }
  BrowserLikeWindow(const BrowserLikeWindow&) = delete;
  BrowserLikeWindow& operator=(const BrowserLikeWindow&) = delete;

  Window id() const { return window_; }
  void map() {
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  bool mapped() {
    XWindowAttributes a;
    return XGetWindowAttributes(display_, window_, &a) && a.map_state != IsUnmapped;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  Display* display_;
  Window window_ = 0;
};

class BrowserWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X server";
    x11_ = X11Windows::open([](XWindowChange, XWindowId) {});
    ASSERT_TRUE(x11_);
    x11_->watch_browser(getpid());
  }
  void TearDown() override {
    x11_.reset();
    if (display_) XCloseDisplay(display_);
  }

  // The windows asked to close (WM_DELETE_WINDOW) within `wait`, by the time they were asked.
  std::vector<Window> closes_within(std::chrono::milliseconds wait) {
    std::vector<Window> asked;
    const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    const auto end = std::chrono::steady_clock::now() + wait * ql::testing::time_scale();
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == ClientMessage && e.xclient.message_type == protocols &&
            static_cast<Atom>(e.xclient.data.l[0]) == delete_window) {
          asked.push_back(e.xclient.window);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return asked;
  }

  static bool contains(const std::vector<Window>& windows, Window w) {
    return std::find(windows.begin(), windows.end(), w) != windows.end();
  }

  Display* display_ = nullptr;
  std::unique_ptr<X11Windows> x11_;
};

TEST_F(BrowserWindowsTest, TheBrowsersOwnWindowsAreClosedMappedOrNotAndNeverShown) {
  // A tabbed window or task manager that the browser maps, and one it makes but never maps.
  BrowserLikeWindow mapped(display_, "chromium-browser");
  BrowserLikeWindow never_mapped(display_, "chromium-browser");
  std::this_thread::sleep_for(200ms);  // the watch judges them before their map
  mapped.map();
  const auto asked = closes_within(4s);
  EXPECT_TRUE(contains(asked, mapped.id()));
  EXPECT_FALSE(mapped.mapped()) << "a window of the browser's own stayed on the screen";
  EXPECT_TRUE(contains(asked, never_mapped.id()))
      << "a window of the browser's own that it never mapped was never asked to close";
}

TEST_F(BrowserWindowsTest, DialogsAndTheProgramsHiddenWindowsAreNeverAskedToClose) {
  BrowserLikeWindow parent(display_, "chromium-browser");
  x11_->expect("ql-hidden-nonce", X11Windows::Arrival::kHidden);
  BrowserLikeWindow dialog(display_, "chromium-browser", parent.id());
  BrowserLikeWindow hidden(display_, "localhost__ql-hidden-nonce");
  std::this_thread::sleep_for(200ms);
  dialog.map();
  hidden.map();
  const auto asked = closes_within(4s);
  EXPECT_FALSE(contains(asked, dialog.id()));
  EXPECT_FALSE(contains(asked, hidden.id()));
  EXPECT_TRUE(x11_->is_held(hidden.id()));
  EXPECT_TRUE(dialog.mapped()) << "the browser's dialog must be left to show";
}

}  // namespace
}  // namespace ql::platform::chromium
