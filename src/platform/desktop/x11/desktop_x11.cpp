#include "platform/desktop/x11/desktop_x11.h"

#include <X11/extensions/Xcomposite.h>
#include <unistd.h>

#include <mutex>

#include "common/tracked_mutex.h"
#include "platform/desktop/x11/connection_x11.h"
#include "platform/desktop/x11/image_x11.h"
#include "platform/desktop/x11/queries_x11.h"
#include "platform/desktop/x11/session_x11.h"

namespace ql::platform::x11 {
namespace {

using x11::Connection;
using x11::ErrorTrap;

constexpr std::int64_t kMaxSide = kMaxPictureSide;

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(std::uint32_t own_pid) : own_pid_(own_pid) {}

  std::uint32_t own_process_id() override { return own_pid_; }

  std::expected<std::vector<MonitorInfo>, std::string> monitors() override {
    std::lock_guard guard(lock_);
    Connection* c = connection();
    if (!c) return std::unexpected(std::string("cannot open the X display"));
    return x11::query_monitors(*c);
  }

  std::vector<WindowHandle> top_level_windows() override {
    std::lock_guard guard(lock_);
    Connection* c = connection();
    if (!c) return {};
    return x11::query_top_level_windows(*c);
  }

  WindowFacts window_facts(WindowHandle window) override {
    std::lock_guard guard(lock_);
    Connection* c = connection();
    if (!c) return {};
    return x11::query_window_facts(*c, window);
  }

  std::optional<Picture> grab(const GrabTarget& target) override {
    std::optional<Picture> picture;
    with_still_image(target, [&](const XImage& image) { picture = x11::to_picture(&image); });
    return picture;
  }

  bool grab_lent(const GrabTarget& target,
                 const std::function<void(const FramePixels&)>& use) override {
    bool lent = false;
    with_still_image(target, [&](const XImage& image) {
      const auto w = static_cast<std::uint32_t>(image.width);
      const auto h = static_cast<std::uint32_t>(image.height);
      const std::size_t row = std::size_t{w} * 4;
      const std::uint8_t* pixels = reinterpret_cast<const std::uint8_t*>(image.data);
      if (!x11::is_bgrx(&image) || static_cast<std::size_t>(image.bytes_per_line) != row) {
        // Another layout, or padded rows: converted into a buffer kept for the next grab.
        auto converter = x11::PixelConverter::for_image(&image);
        if (!converter) return;
        converted_.resize(row * h);
        converter->convert(&image, converted_.data(), row);
        pixels = converted_.data();
      }
      use(FramePixels{pixels, row, w, h, ChannelOrder::kBgra, FourthByte::kUndefined});
      lent = true;
    });
    return lent;
  }

  std::expected<SessionControl, StartError> start_session(SessionSettings settings) override {
    {
      std::lock_guard guard(lock_);
      connection();  // keeps covered windows rendered (see connection())
    }
    return x11::start_x11_session(std::move(settings));
  }

 private:
  // The listing connection, opened on first use and again after it was lost.
  // Requires lock_ held.
  Connection* connection() {
    lock_.assert_held();
    if (connection_ && connection_->lost()) {
      still_.reset();
      connection_.reset();
    }
    if (!connection_) {
      connection_ = Connection::open();
      if (connection_ && connection_->has_composite) {
        // Top-level windows render off screen from now on, so covered windows can be grabbed
        // whole. The redirection lasts as long as this connection.
        ErrorTrap trap(connection_->display());
        XCompositeRedirectSubwindows(connection_->display(), connection_->root(),
                                     CompositeRedirectAutomatic);
      }
    }
    return connection_.get();
  }

  // Reads the target into the still-picture buffer and shows it to `use`, under lock_.
  void with_still_image(const GrabTarget& target, const std::function<void(const XImage&)>& use) {
    const std::int64_t w = std::int64_t{target.area.right} - target.area.left;
    const std::int64_t h = std::int64_t{target.area.bottom} - target.area.top;
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return;
    std::lock_guard guard(lock_);
    Connection* c = connection();
    if (!c) return;
    if (!still_) still_ = std::make_unique<x11::ImageBuffer>(*c);
    if (target.kind == GrabKind::kWindow) {
      read_window(*c, target, w, h, use);
    } else {
      Display* d = c->display();
      const int screen = DefaultScreen(d);
      auto image = still_->read(c->root(), target.area.left, target.area.top,
                                static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                DefaultDepth(d, screen), DefaultVisual(d, screen));
      if (image) use(**image);
    }
  }

  // Requires lock_ held.
  void read_window(Connection& c, const GrabTarget& t, std::int64_t w, std::int64_t h,
                   const std::function<void(const XImage&)>& use) {
    const auto window = x11::as_window(t.window);
    if (!window) return;
    Display* d = c.display();
    XWindowAttributes attributes;
    {
      ErrorTrap trap(d);
      if (!XGetWindowAttributes(d, *window, &attributes) || trap.sync() != 0) return;
    }
    if (attributes.map_state != IsViewable) return;
    w = std::min<std::int64_t>(w, attributes.width);
    h = std::min<std::int64_t>(h, attributes.height);
    if (w < 1 || h < 1) return;

    bool redirected = false;
    Pixmap pixmap = None;
    if (c.has_composite) {
      ErrorTrap trap(d);
      XCompositeRedirectWindow(d, *window, CompositeRedirectAutomatic);
      redirected = trap.sync() == 0;
      ErrorTrap name_trap(d);
      pixmap = XCompositeNameWindowPixmap(d, *window);
      if (name_trap.sync() != 0) pixmap = None;
    }
    // A window's pixmap holds its border too; the window itself starts inside it.
    const int border = pixmap != None ? attributes.border_width : 0;
    auto image = still_->read(pixmap != None ? pixmap : *window, border, border,
                              static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                              attributes.depth, attributes.visual);
    if (image) use(**image);
    ErrorTrap trap(d);
    if (pixmap != None) XFreePixmap(d, pixmap);
    if (redirected) XCompositeUnredirectWindow(d, *window, CompositeRedirectAutomatic);
  }

  const std::uint32_t own_pid_;
  common::TrackedMutex lock_;               // one thread at a time on the listing connection
  std::unique_ptr<Connection> connection_;  // Guarded by lock_.
  // Still pictures are read into this, kept from grab to grab (it belongs to connection_), and
  // pictures of other layouts converted into `converted_`. Guarded by lock_.
  std::unique_ptr<x11::ImageBuffer> still_;
  std::vector<std::uint8_t> converted_;
};

}  // namespace

std::unique_ptr<Desktop> make_x11_desktop(std::optional<std::uint32_t> own_pid) {
  return std::make_unique<X11Desktop>(own_pid.value_or(static_cast<std::uint32_t>(getpid())));
}

}  // namespace ql::platform::x11
