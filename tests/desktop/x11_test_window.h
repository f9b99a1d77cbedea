// Real client windows for tests on a private X server: plain Xlib windows of one colour made by
// the test itself, and other programs (xterm, xlogo) started and ended by the test.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace ql::testing {

using namespace std::chrono_literals;

// The X server names this process as the owner of the test windows. A desktop that is told that
// the program is another process (this one's parent, which opens no windows) lists them like
// other programs' windows.
inline std::uint32_t program_other_than_the_test() { return static_cast<std::uint32_t>(getppid()); }

// One connection for every test window of the process, never closed: window numbers are then
// never reused within a test run, so a window manager still catching up with an earlier test's
// window cannot mistake a new window for it.
inline Display* test_display() {
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

// A top-level window filled with one colour.
class TestWindow {
 public:
  TestWindow(const std::string& title, int x, int y, unsigned w, unsigned h, unsigned long rgb,
             std::optional<std::uint32_t> pid = std::nullopt, bool unmanaged = false)
      : display_(test_display()) {
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), x, y, w, h, 0, 0, rgb);
    if (unmanaged) {
      // Kept out of the window manager's hands, so it keeps the exact size asked for.
      XSetWindowAttributes attributes{};
      attributes.override_redirect = True;
      XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attributes);
    }
    XStoreName(display_, window_, title.c_str());
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    if (pid) {
      unsigned long value = *pid;
      XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL,
                      32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
    }
    XSizeHints hints{};
    hints.flags = PPosition | PSize | USPosition;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(w);
    hints.height = static_cast<int>(h);
    XSetWMNormalHints(display_, window_, &hints);
    XMapRaised(display_, window_);
    XSync(display_, False);
    // A window manager that is still starting can miss the first map request: ask again
    // every second until the window shows.
    auto last_request = std::chrono::steady_clock::now();
    eventually([&] {
      XWindowAttributes a;
      if (XGetWindowAttributes(display_, window_, &a) && a.map_state == IsViewable) return true;
      if (std::chrono::steady_clock::now() - last_request > 1s) {
        XMapRaised(display_, window_);
        XSync(display_, False);
        last_request = std::chrono::steady_clock::now();
      }
      return false;
    });
    // Let the window manager finish framing and placing it.
    std::this_thread::sleep_for(200ms);
    fill(rgb);
  }
  ~TestWindow() { destroy(); }

  Window id() const { return window_; }
  Display* display() const { return display_; }

  void fill(unsigned long rgb) {
    if (!window_) return;
    XSetWindowBackground(display_, window_, rgb);
    XClearWindow(display_, window_);
    XSync(display_, False);
  }
  void raise() {
    XRaiseWindow(display_, window_);
    XSync(display_, False);
  }
  void destroy() {
    if (!window_) return;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

// Another program, started with argv only and ended by the test.
using ChildProgram = ChildProcess;

// A JPEG decoded by a third-party decoder (djpeg), as a PPM picture.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  double mean(int channel) const {
    double sum = 0;
    for (std::size_t i = channel; i < rgb.size(); i += 3) sum += rgb[i];
    return rgb.empty() ? 0 : sum / (rgb.size() / 3);
  }
};

inline std::optional<DecodedPicture> decode_with_djpeg(const std::vector<std::uint8_t>& jpeg) {
  char in_path[] = "/tmp/ql-capture-XXXXXX";
  const int fd = mkstemp(in_path);
  if (fd < 0) return std::nullopt;
  [[maybe_unused]] auto written = write(fd, jpeg.data(), jpeg.size());
  close(fd);
  const std::string out_path = std::string(in_path) + ".ppm";
  ChildProgram djpeg({"djpeg", "-pnm", "-outfile", out_path, in_path});
  djpeg.wait_exit(std::chrono::seconds(30));
  std::ifstream ppm(out_path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  DecodedPicture picture;
  ppm >> magic >> picture.width >> picture.height >> maxval;
  ppm.get();
  unlink(in_path);
  if (magic != "P6" || picture.width <= 0 || maxval != 255) {
    unlink(out_path.c_str());
    return std::nullopt;
  }
  picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
  ppm.read(reinterpret_cast<char*>(picture.rgb.data()),
           static_cast<std::streamsize>(picture.rgb.size()));
  unlink(out_path.c_str());
  if (!ppm) return std::nullopt;
  return picture;
}

inline std::vector<std::uint8_t> bytes_of_data_url(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  std::vector<std::uint8_t> out;
  if (url.rfind(prefix, 0) != 0) return out;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : 0;
  };
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = prefix.size(); i < url.size() && url[i] != '='; ++i) {
    bits = (bits << 6) | value(url[i]);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

}  // namespace ql::testing
