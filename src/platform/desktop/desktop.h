// Window system and monitors, as the capture logic sees them.
//
// Ownership and threads: a `Desktop` is owned by whoever made it (one per process is enough);
// every method may be called from any thread and none waits on the UI thread. A capture session
// runs on a thread of its own that the backend starts in `start_session`; the session's
// `FrameHandler` is made on that thread, lives behind the session's handler lock and is called
// only there, one call at a time. `SessionControl` is the caller's handle of one session.
//
// Window numbers are 64-bit because ids come from the page as unsigned 64-bit decimals; a
// backend whose window numbers are narrower refuses the larger ones instead of truncating them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ql::platform {

using WindowHandle = std::uint64_t;

// The longest side, in pixels, of a still picture or a session frame that the program handles;
// larger ones are refused or skipped.
inline constexpr std::uint32_t kMaxPictureSide = 16384;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct MonitorInfo {
  std::string friendly_name;  // empty when unknown
  std::uint32_t mode_w = 0;   // current display mode, 0 when unknown
  std::uint32_t mode_h = 0;
  Rect area;                     // in root-window (virtual screen) coordinates
  std::uint64_t backend_id = 0;  // backend's own key, used to notice the monitor going away
};

// What the logic asks about one top-level window. Every query that fails leaves its field at
// the default shown here.
struct WindowFacts {
  bool exists = false;           // the window number names a live window
  bool is_visible = false;       // shown, or minimised by the window manager
  bool has_client_rect = false;  // its geometry could be read
  bool is_child = false;         // not a top-level window
  bool is_tool = false;          // tool window: non-normal type or kept off the task bar
  bool is_cloaked = false;       // on another workspace
  bool is_minimised = false;
  std::optional<std::uint32_t> pid;  // owning process, as the window system knows it
  std::string title;                 // exactly as read, UTF-8
  std::string process_name;          // executable base name, empty when unknown
  std::optional<Rect> rect;          // outer rectangle in root coordinates
};

enum class GrabKind { kWindow, kScreenArea };

// A still grab. For a window, `area` is relative to the window (0, 0, w, h); for a screen area it
// is in root coordinates.
struct GrabTarget {
  GrabKind kind = GrabKind::kScreenArea;
  WindowHandle window = 0;
  Rect area;
};

// A still picture: `width` x `height` pixels, 4 bytes each in the order blue, green, red, 0xFF,
// rows top to bottom without padding.
struct Picture {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class ChannelOrder { kRgba, kBgra };

// Whether the fourth byte of each pixel is a real alpha value or undefined (opaque source).
enum class FourthByte { kAlpha, kUndefined };

// Pixels of one session frame, borrowed from the backend for the duration of one
// `handle_frame` call. Rows are `row_pitch` bytes apart (at least `width` x 4).
struct FramePixels {
  const std::uint8_t* data = nullptr;
  std::size_t row_pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ChannelOrder order = ChannelOrder::kBgra;
  FourthByte fourth_byte = FourthByte::kUndefined;
};

// One arrived frame. The copy into memory the processor reads is made only when the handler
// asks for it, so frames the handler drops cost nothing but the call.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Makes the CPU copy; the pixels stay valid until `handle_frame` returns.
  virtual std::expected<FramePixels, std::string> map() = 0;
};

// The logic's per-session frame handler.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // Runs on the capture thread under the session's handler lock, only while the stop flag is
  // clear. An error ends the session.
  virtual std::expected<void, std::string> handle_frame(FrameSource& frame) = 0;
  // Runs once, under the handler lock, when the session ends for any reason other than a stop:
  // the captured item went away, `handle_frame` failed, or the display connection was lost.
  // Called on the capture thread.
  virtual void handle_closed() = 0;
};

enum class CaptureItemKind { kWindow, kMonitor };

struct CaptureItem {
  CaptureItemKind kind = CaptureItemKind::kMonitor;
  WindowHandle window = 0;  // kWindow
  MonitorInfo monitor;      // kMonitor
};

struct SessionSettings {
  CaptureItem item;
  bool capture_cursor = true;
  // Called once on the new capture thread before `start_session` returns.
  std::function<std::unique_ptr<FrameHandler>()> make_handler;
};

// A failed start, with the kinds the page may see as "Kind" or "Kind(detail)".
struct StartError {
  enum class Kind {
    kFailedToJoinThread,
    kFailedToInitWinRT,                           // reported by a Windows backend only
    kFailedToCreateDispatcherQueueController,     // reported by a Windows backend only
    kFailedToShutdownDispatcherQueue,             // reported by a Windows backend only
    kFailedToSetDispatcherQueueCompletedHandler,  // reported by a Windows backend only
    kFailedToRunMessageLoop,
    kFailedToStartCaptureThread,
    kItemConvertFailed,
    kDirectXError,  // reported by a Windows backend only
    kGraphicsCaptureApiError,
    kNewHandlerError,
    kFrameHandlerError,
  };
  Kind kind = Kind::kFailedToStartCaptureThread;
  // The wrapped value's diagnostic text, e.g. "Unsupported" or "WindowsError(...)"; empty for
  // kinds that wrap nothing.
  std::string detail;

  std::string text() const;
};

// State shared by a session's control handle and its capture thread.
struct SessionShared {
  std::atomic<bool> stop{false};
  // Held around every `handle_frame` and `handle_closed`; no other lock is taken while it is
  // held except the handler's own.
  std::mutex handler_lock;
  std::unique_ptr<FrameHandler> handler;  // Guarded by handler_lock.
};

// Handle of one running session. Dropping it releases the references and lets the thread run
// on; only `stop_and_join` ends the session.
class SessionControl {
 public:
  SessionControl(std::shared_ptr<SessionShared> shared, std::thread thread,
                 std::function<void()> post_quit);
  SessionControl(SessionControl&&) noexcept = default;
  SessionControl& operator=(SessionControl&&) noexcept;
  ~SessionControl();

  // Sets the stop flag, tells the capture thread to quit and waits for it. No handler call
  // starts after the stop flag is set. Safe to call more than once.
  void stop_and_join();

  const std::shared_ptr<SessionShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<SessionShared> shared_;
  std::thread thread_;
  std::function<void()> post_quit_;
};

// The window system as the capture logic uses it.
// Thread-safety: every method may be called from any thread.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // The program's own process id (windows of it are never offered for sharing).
  virtual std::uint32_t own_process_id() = 0;
  // Monitors in enumeration order (ids "m:1".."m:n"), or the enumeration's error text.
  virtual std::expected<std::vector<MonitorInfo>, std::string> monitors() = 0;
  // Top-level windows in stacking order, top first.
  virtual std::vector<WindowHandle> top_level_windows() = 0;
  virtual WindowFacts window_facts(WindowHandle window) = 0;
  // A still picture of the target, or nothing.
  virtual std::optional<Picture> grab(const GrabTarget& target) = 0;
  // The same still picture lent to `use` instead of handed over: its pixels (rows without
  // padding, blue, green, red and an undefined fourth byte) are valid only while `use` runs, and
  // `use` must not call this desktop. False, without calling `use`, when nothing was grabbed. A
  // backend may keep its buffers from one grab to the next, so that a repeated grab allocates
  // and copies nothing; by default the picture of `grab` is lent.
  virtual bool grab_lent(const GrabTarget& target,
                         const std::function<void(const FramePixels&)>& use);
  // Starts a session; returns only once its handler exists and capture runs, or after a failed
  // capture thread has ended.
  virtual std::expected<SessionControl, StartError> start_session(SessionSettings settings) = 0;
};

// The real backend of this build (the build links one file that defines it, such as
// x11/desktop_factory_x11.cpp). The program's own process id is read by the backend: its windows
// are left out of listings.
std::unique_ptr<Desktop> make_desktop();

}  // namespace ql::platform
