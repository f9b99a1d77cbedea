/*
 * Answers monitor and window questions from the X server: RandR monitors with their mode sizes and
 * EDID names, the top-level windows from top to bottom, and the facts of one window. Window
 * questions read EWMH and ICCCM properties through read_cardinals and trust the window manager's
 * lists only after window_manager_running finds a live manager; otherwise they use the root's
 * children. Requests that may name vanished windows or outputs run inside an ErrorTrap, so a
 * window or output that goes away midway leaves an empty or partial answer while the error stays
 * in the trap.
 */
#include "platform/desktop/x11/queries_x11.h"

#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <string_view>

#include "common/int_range.h"
#include "common/process_name.h"
#include "platform/desktop/x11/client_pid_x11.h"

namespace ql::platform::x11 {
namespace {

// The ICCCM WM_STATE value for an iconified window.
constexpr unsigned long kIconicState = 3;
// The EWMH _NET_WM_DESKTOP value for a window shown on every desktop.
constexpr unsigned long kAllDesktops = 0xFFFFFFFF;

bool contains(const std::vector<unsigned long>& values, unsigned long value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::uint32_t mode_side(XRRScreenResources* resources, RRCrtc crtc, Display* d, bool width) {
  // A CRTC of None means the output drives no CRTC; 0 then stands for an unknown mode size.
  if (!resources || crtc == None) return 0;
  XRRCrtcInfo* info = XRRGetCrtcInfo(d, resources, crtc);
  if (!info) return 0;
  // A CRTC without a mode is switched off, so it has no size either.
  std::uint32_t side = info->mode == None ? 0 : (width ? info->width : info->height);
  XRRFreeCrtcInfo(info);
  return side;
}

std::string output_edid_name(Connection& c, RROutput output) {
  Atom edid_atom = c.atom("EDID");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(c.display());
  std::string name;
  // The length is counted in 32-bit units, so at most 1024 bytes are asked for; only 8-bit data is
  // taken as EDID bytes.
  if (XRRGetOutputProperty(c.display(), output, edid_atom, 0, 256, False, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) == Success &&
      data && format == 8) {
    name = edid_monitor_name(data, count);
  }
  if (data) XFree(data);
  return name;
}

// Whether an EWMH window manager runs now: the root names a check window that names itself.
// A manager that has exited leaves its properties on the root, its check window gone.
bool window_manager_running(Connection& c) {
  const Atom check = c.atom("_NET_SUPPORTING_WM_CHECK");
  const auto named = read_cardinals(c, c.root(), check, XA_WINDOW);
  if (!named || named->empty()) return false;
  const auto self = read_cardinals(c, static_cast<Window>((*named)[0]), check, XA_WINDOW);
  return self && !self->empty() && (*self)[0] == (*named)[0];
}

// The manager's clients, as it last wrote them.
std::vector<unsigned long> client_list(Connection& c) {
  // An absent or unreadable property gives an empty list.
  if (auto list = read_cardinals(c, c.root(), c.atom("_NET_CLIENT_LIST"), XA_WINDOW)) return *list;
  return {};
}

}  // namespace

std::string edid_monitor_name(const unsigned char* edid, std::size_t size) {
  if (size < 128) return {};
  // The four 18-byte descriptors of the base block start at 54, 72, 90 and 108; the last one ends
  // at 126, just before the extension count and checksum.
  for (std::size_t offset = 54; offset + 18 <= 126; offset += 18) {
    const unsigned char* d = edid + offset;
    if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0xFC) {
      std::string name;
      // The name stops at a line feed or after 13 bytes, and bytes outside printable ASCII are
      // dropped.
      for (int i = 5; i < 18 && d[i] != 0x0A; ++i) {
        if (d[i] >= 0x20 && d[i] < 0x7F) name += static_cast<char>(d[i]);
      }
      while (!name.empty() && name.back() == ' ') name.pop_back();
      return name;
    }
  }
  return {};
}

std::expected<std::vector<MonitorInfo>, std::string> query_monitors(Connection& c) {
  Display* d = c.display();
  std::vector<MonitorInfo> out;
  if (c.has_randr) {
    ErrorTrap trap(d);
    int count = 0;
    // True asks for active monitors only; the monitors come in the server's order.
    XRRMonitorInfo* monitors = XRRGetMonitors(d, c.root(), True, &count);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, c.root());
    for (int i = 0; monitors && i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      MonitorInfo info;
      // right and bottom are exclusive: a 1920-wide monitor at x 0 spans 0 to 1920.
      info.area = {m.x, m.y, m.x + m.width, m.y + m.height};
      info.backend_id = m.name;
      if (m.noutput > 0) {
        // The EDID name and mode size come from the monitor's first output only.
        info.friendly_name = output_edid_name(c, m.outputs[0]);
        if (XRROutputInfo* output =
                resources ? XRRGetOutputInfo(d, resources, m.outputs[0]) : nullptr) {
          info.mode_w = mode_side(resources, output->crtc, d, true);
          info.mode_h = mode_side(resources, output->crtc, d, false);
          XRRFreeOutputInfo(output);
        }
      } else {
        // A monitor without outputs (set up by hand) shows what it covers.
        info.mode_w = static_cast<std::uint32_t>(m.width);
        info.mode_h = static_cast<std::uint32_t>(m.height);
      }
      out.push_back(std::move(info));
    }
    if (resources) XRRFreeScreenResources(resources);
    if (monitors) XRRFreeMonitors(monitors);
    // Protocol errors stay in the trap, but a lost connection is reported as a failure rather than
    // as an empty list.
    if (c.lost()) return std::unexpected(std::string("display connection lost"));
    // RandR reporting no monitors falls through to the whole-screen answer, which has no name and
    // no backend_id.
    if (!out.empty()) return out;
  }
  // No monitor information: the screen is the one monitor.
  MonitorInfo screen;
  const int s = DefaultScreen(d);
  screen.mode_w = static_cast<std::uint32_t>(DisplayWidth(d, s));
  screen.mode_h = static_cast<std::uint32_t>(DisplayHeight(d, s));
  screen.area = {0, 0, DisplayWidth(d, s), DisplayHeight(d, s)};
  out.push_back(screen);
  return out;
}

std::vector<WindowHandle> query_top_level_windows(Connection& c) {
  std::vector<WindowHandle> out;
  // Bottom to top, as the window manager stacks its clients.
  std::optional<std::vector<unsigned long>> stacking;
  if (window_manager_running(c)) {
    stacking = read_cardinals(c, c.root(), c.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    // _NET_CLIENT_LIST is in mapping order, not stacking order, so without the stacking list the
    // order is only approximate.
    if (!stacking) stacking = read_cardinals(c, c.root(), c.atom("_NET_CLIENT_LIST"), XA_WINDOW);
  }
  if (stacking) {
    // The manager lists bottom to top; reversing gives the topmost window first.
    for (auto it = stacking->rbegin(); it != stacking->rend(); ++it) out.push_back(*it);
    return out;
  }
  // No window manager: the mapped children of the root are the top-level windows.
  ErrorTrap trap(c.display());
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(c.display(), c.root(), &root_return, &parent, &children, &count)) return out;
  // Children come back bottom to top, so walking from the end lists the topmost first.
  for (unsigned int i = count; i-- > 0;) {
    XWindowAttributes attributes;
    // A child that vanished since the query fails here and is skipped; override-redirect windows
    // (menus, tooltips), unviewable ones and input-only ones are left out.
    if (XGetWindowAttributes(c.display(), children[i], &attributes) &&
        !attributes.override_redirect && attributes.map_state == IsViewable &&
        attributes.c_class == InputOutput) {
      out.push_back(children[i]);
    }
  }
  if (children) XFree(children);
  return out;
}

WindowFacts query_window_facts(Connection& c, WindowHandle handle) {
  WindowFacts facts;
  const auto window = as_window(handle);
  if (!window) return facts;
  Display* d = c.display();
  XWindowAttributes attributes;
  {
    ErrorTrap trap(d);
    // Only a window whose attributes can be read counts as existing; every other fact stays at its
    // default otherwise.
    if (!XGetWindowAttributes(d, *window, &attributes) || trap.sync() != 0) return facts;
  }
  facts.exists = true;
  facts.has_client_rect = true;

  Window root_return = 0, parent = 0;
  {
    ErrorTrap trap(d);
    Window* children = nullptr;
    unsigned int count = 0;
    // If the query fails, parent stays 0, so the window counts as a child unless the manager lists
    // it.
    if (XQueryTree(d, *window, &root_return, &parent, &children, &count) && children)
      XFree(children);
  }
  const bool managed_desktop = window_manager_running(c);
  const auto clients = managed_desktop ? client_list(c) : std::vector<unsigned long>{};
  const bool managed = contains(clients, *window);
  // Reparenting managers put clients inside frame windows, so a client listed by the manager is
  // top-level even though its parent is not the root.
  facts.is_child = !(parent == c.root() || managed);

  const auto state = read_cardinals(c, *window, c.atom("_NET_WM_STATE"), XA_ATOM)
                         .value_or(std::vector<unsigned long>{});
  const auto wm_state = read_cardinals(c, *window, c.atom("WM_STATE"), c.atom("WM_STATE"));
  facts.is_minimised = (wm_state && !wm_state->empty() && (*wm_state)[0] == kIconicState) ||
                       contains(state, c.atom("_NET_WM_STATE_HIDDEN"));

  if (auto types = read_cardinals(c, *window, c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
      types && !types->empty()) {
    // A window with no type property keeps the default is_tool; any first type other than normal
    // makes it a tool.
    facts.is_tool = (*types)[0] != c.atom("_NET_WM_WINDOW_TYPE_NORMAL");
  }
  if (contains(state, c.atom("_NET_WM_STATE_SKIP_TASKBAR"))) facts.is_tool = true;

  // Workspaces exist only while a manager runs.
  const auto desktop = read_cardinals(c, *window, c.atom("_NET_WM_DESKTOP"), XA_CARDINAL);
  const auto current = read_cardinals(c, c.root(), c.atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
  if (managed_desktop && desktop && !desktop->empty() && current && !current->empty()) {
    // Only the low 32 bits are kept, so the value compares with the 32-bit kAllDesktops whatever
    // the upper bits of the long hold.
    const unsigned long on = (*desktop)[0] & 0xFFFFFFFF;
    facts.is_cloaked = on != kAllDesktops && on != (*current)[0];
  }
  // A manager unmaps windows it iconifies or moves to another desktop; those still count as
  // visible here.
  facts.is_visible =
      attributes.map_state != IsUnmapped || facts.is_minimised || (managed && facts.is_cloaked);

  facts.pid = window_owner_pid(c, *window);
  if (facts.pid) facts.process_name = process_name_of(*facts.pid);
  facts.title = read_title(c, *window);

  {
    ErrorTrap trap(d);
    int x = 0, y = 0;
    Window child = 0;
    // Translating the origin gives the inside top-left corner in root coordinates; the border is
    // not part of the rectangle.
    if (XTranslateCoordinates(d, *window, c.root(), 0, 0, &x, &y, &child) && trap.sync() == 0) {
      // The sums are done in 64 bits and clamped, so a window near the coordinate limit cannot
      // overflow right or bottom.
      facts.rect = Rect{x, y, common::clamp_to_i32(std::int64_t{x} + attributes.width),
                        common::clamp_to_i32(std::int64_t{y} + attributes.height)};
    }
  }
  return facts;
}

std::string process_name_of(std::uint32_t pid) { return common::process_name(pid); }

}  // namespace ql::platform::x11
