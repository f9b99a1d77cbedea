#include "platform/desktop/x11/session_x11.h"

#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>

#include "platform/desktop/x11/connection_x11.h"
#include "platform/desktop/x11/image_x11.h"
#include "platform/desktop/x11/queries_x11.h"

namespace ql::platform::x11 {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kMaxSide = kMaxPictureSide;
// How often a monitor session checks that its monitor still exists even without RandR events.
constexpr auto kMonitorCheckInterval = 1s;
// Poll periods while nothing changed: with the cursor over the item its moves are noticed this
// often; with the cursor elsewhere, this is how late it may show once it comes onto the item.
constexpr int kCursorOverPollMs = 20;
constexpr int kCursorAwayPollMs = 100;
// Without a cursor to follow, the loop still wakes this often (monitor checks).
constexpr int kQuietPollMs = 1000;
// Poll period while a change waits to be taken by the handler's rate gate.
constexpr int kPendingPollMs = 4;
// The longest sleep while a change waits, however slow the handler's rate.
constexpr int kPendingSleepMaxMs = 250;

// Learns how soon after a taken frame the handler takes the next one, so a waiting change
// sleeps until just before then instead of offering the frame every few milliseconds.
class TakePacing {
 public:
  // `offered` is when the taken frame was offered, just before the handler read its clock.
  void taken(Clock::time_point offered) {
    if (declined_ && last_take_) {
      const auto gap = offered - *last_take_;
      if (!shortest_gap_ || gap < *shortest_gap_) shortest_gap_ = gap;
    }
    last_take_ = offered;
    declined_ = false;
  }
  void declined() { declined_ = true; }

  // Milliseconds to sleep while a change waits. Gaps seen after a declined offer are as short
  // as the handler lets them be, so waking one poll period before the shortest one cannot miss
  // the moment the handler accepts again.
  int pending_wait_ms(Clock::time_point now) const {
    if (!shortest_gap_ || !last_take_) return kPendingPollMs;
    const auto wake = *last_take_ + *shortest_gap_ - std::chrono::milliseconds(kPendingPollMs);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, kPendingPollMs, kPendingSleepMaxMs));
  }

 private:
  std::optional<Clock::time_point> last_take_;
  std::optional<Clock::duration> shortest_gap_;
  bool declined_ = false;  // an offer was declined since the last take
};

// The session's quit message: an eventfd shared by the control handle and the thread.
class QuitSignal {
 public:
  QuitSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~QuitSignal() {
    if (fd_ >= 0) close(fd_);
  }
  QuitSignal(const QuitSignal&) = delete;
  QuitSignal& operator=(const QuitSignal&) = delete;
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void post() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }
  bool posted() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
};

// Where the cursor is, relative to the item's top-left corner, and the extent of its image.
struct CursorSpot {
  int x = 0, y = 0;       // the hot spot
  int left = 0, top = 0;  // the image's top-left corner
  int width = 0, height = 0;
  unsigned long serial = 0;  // the cursor image's number, new for each shape
  // Whether any of the image lies on an item of `item_w` x `item_h` pixels.
  bool over(std::int64_t item_w, std::int64_t item_h) const {
    return width > 0 && height > 0 && left < item_w && top < item_h && left + width > 0 &&
           top + height > 0;
  }
};

// Pixels of one frame as 32-bit blue, green, red, X, writable.
struct FrameBuffer {
  std::uint8_t* data = nullptr;
  std::size_t pitch = 0;
  int width = 0;
  int height = 0;
};

// Draws the XFixes cursor image onto a frame whose top-left is at (`origin_x`, `origin_y`) in
// root coordinates; returns where the cursor was, or nothing without an image.
std::optional<CursorSpot> draw_cursor(Display* d, const FrameBuffer& image, int origin_x,
                                      int origin_y) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (!cursor) return std::nullopt;
  const int left = cursor->x - cursor->xhot - origin_x;
  const int top = cursor->y - cursor->yhot - origin_y;
  const CursorSpot spot{cursor->x - origin_x, cursor->y - origin_y, left, top, cursor->width,
                        cursor->height,       cursor->cursor_serial};
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= image.height) continue;
    std::uint8_t* row = image.data + static_cast<std::size_t>(y) * image.pitch;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= image.width) continue;
      // Premultiplied ARGB in the low 32 bits of each long.
      const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      const unsigned a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
      const unsigned inv = 255 - a;
      px[0] = static_cast<std::uint8_t>((argb & 0xFF) + (px[0] * inv + 127) / 255);
      px[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xFF) + (px[1] * inv + 127) / 255);
      px[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xFF) + (px[2] * inv + 127) / 255);
    }
  }
  XFree(cursor);
  return spot;
}

class CaptureThread {
 public:
  CaptureThread(SessionSettings settings, std::shared_ptr<SessionShared> shared,
                std::shared_ptr<QuitSignal> quit)
      : settings_(std::move(settings)), shared_(std::move(shared)), quit_(std::move(quit)) {}

  // Sets up, reports to the starter through `ready`, then runs until quit or the item's end.
  void run(std::promise<std::optional<StartError>>& ready) {
    if (auto error = set_up()) {
      tear_down();
      ready.set_value(std::move(error));
      return;
    }
    {
      std::lock_guard guard(shared_->handler_lock);
      shared_->handler = settings_.make_handler();
    }
    settings_.make_handler = nullptr;
    ready.set_value(std::nullopt);
    const bool ended_by_itself = loop();
    if (ended_by_itself && !shared_->stop.exchange(true)) {
      std::lock_guard guard(shared_->handler_lock);
      shared_->handler->handle_closed();
    }
    tear_down();
  }

 private:
  std::optional<StartError> set_up() {
    connection_ = Connection::open();
    if (!connection_) {
      return StartError{StartError::Kind::kGraphicsCaptureApiError,
                        "WindowsError(cannot open the X display)"};
    }
    Connection& c = *connection_;
    Display* d = c.display();
    if (!c.has_damage || (is_window() && !c.has_composite)) {
      return StartError{StartError::Kind::kGraphicsCaptureApiError, "Unsupported"};
    }
    ErrorTrap trap(d);
    if (is_window()) {
      const auto window = as_window(settings_.item.window);
      XWindowAttributes attributes;
      if (!window || !XGetWindowAttributes(d, *window, &attributes) || trap.sync() != 0) {
        return StartError{StartError::Kind::kItemConvertFailed, {}};
      }
      if (auto readable = check_visual(attributes.visual, attributes.depth); !readable) {
        return StartError{StartError::Kind::kGraphicsCaptureApiError,
                          "WindowsError(" + readable.error() + ")"};
      }
      window_ = *window;
      item_w_ = attributes.width;
      item_h_ = attributes.height;
      XSelectInput(d, window_, StructureNotifyMask);
      XCompositeRedirectWindow(d, window_, CompositeRedirectAutomatic);
      damage_ = XDamageCreate(d, window_, XDamageReportNonEmpty);
    } else {
      const int screen = DefaultScreen(d);
      if (auto readable = check_visual(DefaultVisual(d, screen), DefaultDepth(d, screen));
          !readable) {
        return StartError{StartError::Kind::kGraphicsCaptureApiError,
                          "WindowsError(" + readable.error() + ")"};
      }
      area_ = settings_.item.monitor.area;
      damage_ = XDamageCreate(d, c.root(), XDamageReportNonEmpty);
      if (c.has_randr) {
        XRRSelectInput(
            d, c.root(),
            RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      }
      if (!monitor_still_there()) return StartError{StartError::Kind::kItemConvertFailed, {}};
    }
    if (follows_cursor()) {
      XFixesSelectCursorInput(d, c.root(), XFixesDisplayCursorNotifyMask);
    }
    if (trap.sync() != 0 && is_window()) {
      // The window went away while being set up; a redirect refused because another client
      // already redirects it is fine.
      XWindowAttributes attributes;
      ErrorTrap check(d);
      if (!XGetWindowAttributes(d, window_, &attributes) || check.sync() != 0) {
        return StartError{StartError::Kind::kItemConvertFailed, {}};
      }
    }
    return std::nullopt;
  }

  void tear_down() {
    if (!connection_) return;
    Display* d = connection_->display();
    if (!connection_->lost()) {
      ErrorTrap trap(d);
      if (damage_ != None) XDamageDestroy(d, damage_);
    }
    image_.reset();
    connection_.reset();  // closing the connection ends its redirections and selections
  }

  bool is_window() const { return settings_.item.kind == CaptureItemKind::kWindow; }

  // Returns true when the session ended by itself (item gone, connection lost), false on quit.
  bool loop() {
    Connection& c = *connection_;
    Display* d = c.display();
    bool dirty = true;  // the first frame goes out at once
    auto next_monitor_check = Clock::now() + kMonitorCheckInterval;
    TakePacing pacing;
    for (;;) {
      // The stop flag is set before the quit message is posted, which only wakes the wait.
      if (shared_->stop.load()) return false;
      if (c.lost()) return true;
      // XPending also takes in the events that arrived with earlier replies, which the
      // connection's socket no longer shows to poll.
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (!handle_event(event, dirty)) return true;
      }
      if (c.lost()) return true;
      if (!is_window() && Clock::now() >= next_monitor_check) {
        next_monitor_check = Clock::now() + kMonitorCheckInterval;
        if (!monitor_still_there()) return true;
      }
      // A frame already due shows the cursor where it is; only an unchanged picture needs the
      // pointer's position to tell whether to send one.
      if (!dirty && cursor_moved_on_item()) dirty = true;
      if (dirty) {
        bool failed = false;
        const auto offered = Clock::now();
        const bool taken = deliver(failed);
        if (failed) return true;
        if (taken) {
          dirty = false;
          pacing.taken(offered);
        } else {
          pacing.declined();
        }
      }
      if (XPending(d) > 0) continue;
      const int wait = dirty               ? pacing.pending_wait_ms(Clock::now())
                       : !follows_cursor() ? kQuietPollMs
                       : cursor_over_      ? kCursorOverPollMs
                                           : kCursorAwayPollMs;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {quit_->fd(), POLLIN, 0}};
      poll(fds, 2, wait);
    }
  }

  bool follows_cursor() const { return settings_.capture_cursor && connection_->has_fixes; }

  // False when the item is gone.
  bool handle_event(const XEvent& event, bool& dirty) {
    Connection& c = *connection_;
    if (event.type == c.damage_event_base + XDamageNotify) {
      // Cleared when a frame is read, so the server reports at most one change per frame.
      damage_pending_ = true;
      dirty = true;
      return true;
    }
    if (c.has_fixes && event.type == c.fixes_event_base + XFixesCursorNotify) {
      // A new cursor shape; whether it shows on the item is up to the next look at the pointer.
      cursor_serial_ = reinterpret_cast<const XFixesCursorNotifyEvent&>(event).cursor_serial;
      return true;
    }
    if (is_window()) {
      if (event.type == DestroyNotify && event.xdestroywindow.window == window_) return false;
      if (event.type == ConfigureNotify && event.xconfigure.window == window_) {
        item_w_ = event.xconfigure.width;
        item_h_ = event.xconfigure.height;
      }
      if (event.type == ConfigureNotify || event.type == MapNotify) dirty = true;
      return true;
    }
    if (c.has_randr && (event.type == c.randr_event_base + RRScreenChangeNotify ||
                        event.type == c.randr_event_base + RRNotify)) {
      XEvent copy = event;
      XRRUpdateConfiguration(&copy);
      dirty = true;
      return monitor_still_there();
    }
    return true;
  }

  // Looks the session's monitor up again; follows a move or a mode change.
  bool monitor_still_there() {
    auto monitors = query_monitors(*connection_);
    if (!monitors) return false;
    for (const auto& m : *monitors) {
      if (m.backend_id == settings_.item.monitor.backend_id) {
        area_ = m.area;
        return true;
      }
    }
    return false;
  }

  // Whether the cursor would now be drawn into the item differently from the last frame: it
  // moved or changed shape over the item, came onto it or left it. Moves elsewhere do not
  // count, since the cursor is drawn only where it covers the item.
  bool cursor_moved_on_item() {
    if (!follows_cursor()) return false;
    Display* d = connection_->display();
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    std::int64_t item_w = 0, item_h = 0;
    if (is_window()) {
      // Relative to the window; an error (the window just went) arrives with the reply.
      ErrorTrap trap(d, TrapEnd::kAtOnce);
      if (!XQueryPointer(d, window_, &root_return, &child, &root_x, &root_y, &x, &y, &mask) ||
          trap.error() != 0) {
        x = y = INT32_MIN / 2;  // on another screen, or no window: off the item
      }
      item_w = item_w_;
      item_h = item_h_;
    } else {
      // The root window always exists: nothing to trap.
      if (!XQueryPointer(d, connection_->root(), &root_return, &child, &root_x, &root_y, &x, &y,
                         &mask)) {
        return false;
      }
      x = root_x - area_.left;
      y = root_y - area_.top;
      item_w = std::int64_t{area_.right} - area_.left;
      item_h = std::int64_t{area_.bottom} - area_.top;
    }
    if (!cursor_shape_ || cursor_shape_->serial != cursor_serial_) {
      // First look, or a new shape: its extent decides what "over the item" means.
      XFixesCursorImage* image = XFixesGetCursorImage(d);
      if (!image) return false;
      cursor_shape_ = CursorSpot{0,
                                 0,
                                 -static_cast<int>(image->xhot),
                                 -static_cast<int>(image->yhot),
                                 image->width,
                                 image->height,
                                 image->cursor_serial};
      cursor_serial_ = image->cursor_serial;
      XFree(image);
    }
    CursorSpot now = *cursor_shape_;
    now.x = x;
    now.y = y;
    now.left += x;
    now.top += y;
    const bool over = now.over(item_w, item_h);
    cursor_over_ = over;
    const bool was_over = drawn_ && drawn_->over(drawn_w_, drawn_h_);
    if (over != was_over) return true;
    return over && (now.x != drawn_->x || now.y != drawn_->y || now.serial != drawn_->serial);
  }

  // The frame handed to the handler; reads pixels only when asked.
  class Source final : public FrameSource {
   public:
    explicit Source(CaptureThread& owner) : owner_(owner) {}
    ~Source() override {
      if (pixmap_ != None) {
        ErrorTrap trap(owner_.connection_->display());
        XFreePixmap(owner_.connection_->display(), pixmap_);
      }
    }
    std::expected<FramePixels, std::string> map() override {
      mapped = true;
      owner_.clear_damage();
      return owner_.is_window() ? owner_.read_window(pixmap_) : owner_.read_monitor();
    }
    bool mapped = false;

   private:
    CaptureThread& owner_;
    Pixmap pixmap_ = None;
  };

  // Offers one frame. True when the handler took its pixels.
  bool deliver(bool& failed) {
    Source source(*this);
    std::expected<void, std::string> result;
    {
      std::lock_guard guard(shared_->handler_lock);
      if (shared_->stop.load()) return false;
      result = shared_->handler->handle_frame(source);
    }
    if (!result) failed = true;
    return source.mapped;
  }

  // Re-arms the damage report before the read, so a change drawn after it is reported again.
  void clear_damage() {
    if (!damage_pending_) return;
    damage_pending_ = false;
    ErrorTrap trap(connection_->display());
    XDamageSubtract(connection_->display(), damage_, None, None);
  }

  ImageBuffer& image_buffer() {
    if (!image_) image_ = std::make_unique<ImageBuffer>(*connection_);
    return *image_;
  }

  std::expected<FramePixels, std::string> pixels_of(XImage* image, int origin_x, int origin_y) {
    FrameBuffer frame{reinterpret_cast<std::uint8_t*>(image->data),
                      static_cast<std::size_t>(image->bytes_per_line), image->width, image->height};
    if (!is_bgrx(image)) {
      // Another screen depth or byte order: converted into a buffer of our own.
      if (!converter_ || !converter_->fits(image)) {
        auto made = PixelConverter::for_image(image);
        if (!made) return std::unexpected("the item's pixels cannot be read: " + made.error());
        converter_ = std::move(*made);
      }
      frame.pitch = static_cast<std::size_t>(image->width) * 4;
      converted_.resize(frame.pitch * static_cast<std::size_t>(image->height));
      frame.data = converted_.data();
      converter_->convert(image, frame.data, frame.pitch);
    }
    drawn_.reset();
    drawn_w_ = image->width;
    drawn_h_ = image->height;
    if (follows_cursor()) {
      drawn_ = draw_cursor(connection_->display(), frame, origin_x, origin_y);
      if (drawn_) {
        cursor_shape_ = CursorSpot{0,
                                   0,
                                   drawn_->left - drawn_->x,
                                   drawn_->top - drawn_->y,
                                   drawn_->width,
                                   drawn_->height,
                                   drawn_->serial};
      }
    }
    return FramePixels{frame.data,
                       frame.pitch,
                       static_cast<std::uint32_t>(frame.width),
                       static_cast<std::uint32_t>(frame.height),
                       ChannelOrder::kBgra,
                       FourthByte::kUndefined};
  }

  std::expected<FramePixels, std::string> read_window(Pixmap& pixmap) {
    Display* d = connection_->display();
    XWindowAttributes attributes;
    int origin_x = 0, origin_y = 0;
    {
      ErrorTrap trap(d);
      Window child = 0;
      if (!XGetWindowAttributes(d, window_, &attributes) ||
          !XTranslateCoordinates(d, window_, connection_->root(), 0, 0, &origin_x, &origin_y,
                                 &child) ||
          trap.sync() != 0) {
        return FramePixels{};  // gone or going: nothing to show, the close event follows
      }
    }
    if (attributes.map_state != IsViewable) return FramePixels{};  // minimised or hidden
    const auto w = static_cast<std::uint32_t>(attributes.width);
    const auto h = static_cast<std::uint32_t>(attributes.height);
    item_w_ = attributes.width;
    item_h_ = attributes.height;
    if (w > kMaxSide || h > kMaxSide) return FramePixels{nullptr, 0, w, h};
    {
      ErrorTrap trap(d);
      pixmap = XCompositeNameWindowPixmap(d, window_);
      if (trap.sync() != 0) pixmap = None;
    }
    // A window's pixmap holds its border too; the window itself starts inside it.
    const int border = pixmap != None ? attributes.border_width : 0;
    auto image = image_buffer().read(pixmap != None ? pixmap : window_, border, border, w, h,
                                     attributes.depth, attributes.visual);
    if (!image) return FramePixels{};  // unmapped between the checks: skip this frame
    return pixels_of(*image, origin_x, origin_y);
  }

  std::expected<FramePixels, std::string> read_monitor() {
    Display* d = connection_->display();
    const std::int64_t w = std::int64_t{area_.right} - area_.left;
    const std::int64_t h = std::int64_t{area_.bottom} - area_.top;
    if (w < 1 || h < 1) return FramePixels{};
    if (w > kMaxSide || h > kMaxSide) {
      return FramePixels{nullptr, 0,
                         static_cast<std::uint32_t>(std::min<std::int64_t>(w, UINT32_MAX)),
                         static_cast<std::uint32_t>(std::min<std::int64_t>(h, UINT32_MAX))};
    }
    const int screen = DefaultScreen(d);
    auto image = image_buffer().read(connection_->root(), area_.left, area_.top,
                                     static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                     DefaultDepth(d, screen), DefaultVisual(d, screen));
    if (!image) return FramePixels{};  // the screen shrank under us; RandR will tell
    return pixels_of(*image, area_.left, area_.top);
  }

  SessionSettings settings_;
  std::shared_ptr<SessionShared> shared_;
  std::shared_ptr<QuitSignal> quit_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<ImageBuffer> image_;       // made on first use, reused for every frame
  std::optional<PixelConverter> converter_;  // for frames that are not 32-bit BGRX
  std::vector<std::uint8_t> converted_;
  Window window_ = None;
  Rect area_;
  Damage damage_ = None;
  bool damage_pending_ = false;           // a change was reported and not yet cleared
  std::int64_t item_w_ = 0, item_h_ = 0;  // the window's size as last seen
  // The cursor as drawn into the last frame read, and that frame's size.
  std::optional<CursorSpot> drawn_;
  std::int64_t drawn_w_ = 0, drawn_h_ = 0;
  // The current cursor shape's extent around its hot spot (x, y 0), and its number.
  std::optional<CursorSpot> cursor_shape_;
  unsigned long cursor_serial_ = 0;
  bool cursor_over_ = false;  // at the last look
};

}  // namespace

std::expected<SessionControl, StartError> start_x11_session(SessionSettings settings) {
  auto quit = std::make_shared<QuitSignal>();
  if (!quit->valid())
    return std::unexpected(StartError{StartError::Kind::kFailedToRunMessageLoop, {}});
  auto shared = std::make_shared<SessionShared>();
  auto ready = std::make_shared<std::promise<std::optional<StartError>>>();
  auto reported = ready->get_future();
  std::thread thread([settings = std::move(settings), shared, quit, ready]() mutable {
    CaptureThread capture(std::move(settings), shared, quit);
    try {
      capture.run(*ready);
    } catch (...) {
      // A capture thread that fails before reporting leaves the starter a clear answer.
      try {
        ready->set_value(StartError{StartError::Kind::kFailedToJoinThread, {}});
      } catch (const std::future_error&) {
      }
      if (!shared->stop.exchange(true)) {
        std::lock_guard guard(shared->handler_lock);
        if (shared->handler) shared->handler->handle_closed();
      }
    }
  });
  std::optional<StartError> error = reported.get();
  if (error) {
    thread.join();
    return std::unexpected(std::move(*error));
  }
  return SessionControl(shared, std::move(thread), [quit] { quit->post(); });
}

}  // namespace ql::platform::x11
