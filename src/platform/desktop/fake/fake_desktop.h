// Scriptable in-memory desktop for tests of the capture logic.
//
// A test sets monitors, windows and their pictures, failures of the monitor enumeration and of
// session starts, and drives running sessions: `deliver_frame` hands one frame to the newest
// session's capture thread and waits until the handler is done with it; `close_item` and
// `lose_connection` end it from the item's side. Every session runs on a thread of its own, as
// with a real backend. All methods are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"

namespace ql::platform::fake {

struct FakeWindow {
  WindowHandle handle = 0;
  WindowFacts facts;
  std::optional<Picture> picture;  // what a grab of it gives
};

// A frame to deliver: pixels with their own row pitch.
struct FakeFrame {
  std::vector<std::uint8_t> bytes;
  std::size_t row_pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ChannelOrder order = ChannelOrder::kRgba;
  FourthByte fourth_byte = FourthByte::kAlpha;
  std::optional<std::string> map_error;  // the CPU copy fails with this text
};

// What happened to one delivered frame.
struct FrameOutcome {
  bool delivered = false;            // a running session's handler was called
  bool mapped = false;               // the handler asked for the pixels
  std::optional<std::string> error;  // the handler's error
};

class FakeDesktop final : public Desktop {
 public:
  FakeDesktop();
  ~FakeDesktop() override;

  void set_own_process_id(std::uint32_t pid);
  void set_monitors(std::vector<MonitorInfo> monitors);
  void fail_monitors(std::string error);  // the enumeration fails until set_monitors
  void set_monitor_picture(std::size_t index, Picture picture);
  void set_windows(std::vector<FakeWindow> windows);  // stacking order, top first
  void remove_window(WindowHandle handle);
  void fail_next_start(StartError error);
  // Runs inside `start_session` on the caller's thread after the handler exists, before the
  // control is returned; lets a test interleave other calls with a start.
  void set_start_hook(std::function<void()> hook);

  std::vector<GrabTarget> grabs() const;
  std::vector<SessionSettings> started_settings() const;  // make_handler left empty
  int running_sessions() const;

  FrameOutcome deliver_frame(const FakeFrame& frame);
  void close_item();       // the newest session's item goes away
  void lose_connection();  // the newest session's thread ends on its own

  std::uint32_t own_process_id() override;
  std::expected<std::vector<MonitorInfo>, std::string> monitors() override;
  std::vector<WindowHandle> top_level_windows() override;
  WindowFacts window_facts(WindowHandle window) override;
  std::optional<Picture> grab(const GrabTarget& target) override;
  std::expected<SessionControl, StartError> start_session(SessionSettings settings) override;

 private:
  struct Session;
  std::shared_ptr<Session> newest_session() const;

  mutable std::mutex lock_;
  std::uint32_t own_pid_ = 1;                             // Guarded by lock_.
  std::vector<MonitorInfo> monitors_;                     // Guarded by lock_.
  std::optional<std::string> monitor_error_;              // Guarded by lock_.
  std::vector<std::optional<Picture>> monitor_pictures_;  // Guarded by lock_.
  std::vector<FakeWindow> windows_;                       // Guarded by lock_.
  std::optional<StartError> next_start_error_;            // Guarded by lock_.
  std::function<void()> start_hook_;                      // Guarded by lock_.
  std::vector<GrabTarget> grabs_;                         // Guarded by lock_.
  std::vector<SessionSettings> started_;                  // Guarded by lock_.
  std::vector<std::shared_ptr<Session>> sessions_;        // Guarded by lock_.
};

}  // namespace ql::platform::fake
