/*
 * Keeps the X display changing until the process is killed: it opens the display (or exits with
 * status 1 when it can't), maps a white override-redirect window at the top-left corner, then in
 * an endless loop clears an off-screen pixmap, writes rows of text into it, copies it to the
 * window, syncs and sleeps 8 ms.
 */
#include "screen_drawer.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace ql::bench {

void run_screen_drawer(int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(1);
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(d, screen);
  Window w =
      XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, w);
  Pixmap picture = XCreatePixmap(d, w, width, height, DefaultDepth(d, screen));
  GC gc = XCreateGC(d, w, 0, nullptr);
  const std::string words =
      "capture frame publish sequence monitor window damage scale encode quality buffer ";
  for (unsigned tick = 0;; ++tick) {
    XSetForeground(d, gc, WhitePixel(d, screen));
    XFillRectangle(d, picture, gc, 0, 0, width, height);
    XSetForeground(d, gc, BlackPixel(d, screen));
    // There are height / 14 lines, 14 pixels apart, with the first baseline at y = 12.
    for (int line = 0; line < height / 14; ++line) {
      std::string text;
      for (int i = 0; text.size() < 320; ++i) text += words.substr((tick + line + i * 7) % 40, 9);
      XDrawString(d, picture, gc, 2, 12 + line * 14, text.data(), static_cast<int>(text.size()));
    }
    XCopyArea(d, picture, w, gc, 0, 0, width, height, 0, 0);
    // Waits until the server has done the copy before sleeping.
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
}

}  // namespace ql::bench
