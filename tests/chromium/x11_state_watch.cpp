// Prints every request to change a window's EWMH state (_NET_WM_STATE client messages sent to the
// root window, as a program asks its window manager), one line each, as soon as it is sent:
// "<window in hex> add|remove|toggle <first state> [<second state>]". It sees the requests
// whether or not a window manager runs to carry them out. The first line is "ready".
#include <X11/Xlib.h>

#include <cstdio>
#include <string>

namespace {

std::string atom_name(Display* display, long atom) {
  if (atom == 0) return {};
  char* name = XGetAtomName(display, static_cast<Atom>(atom));
  if (name == nullptr) return "?";
  std::string text(name);
  XFree(name);
  return text;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  XSetErrorHandler(ignore_x_error);
  const Atom wm_state = XInternAtom(display, "_NET_WM_STATE", False);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(display, &e);
    if (e.type != ClientMessage || e.xclient.message_type != wm_state || e.xclient.format != 32) {
      continue;
    }
    const long* l = e.xclient.data.l;
    const char* action = l[0] == 1 ? "add" : l[0] == 0 ? "remove" : "toggle";
    std::string line = atom_name(display, l[1]);
    if (l[2] != 0) line += " " + atom_name(display, l[2]);
    std::printf("0x%lx %s %s\n", e.xclient.window, action, line.c_str());
    std::fflush(stdout);
  }
}
