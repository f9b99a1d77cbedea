// The process-wide capture state and the per-session frame exchange.
//
// Lifetime: one `CaptureState` per process, shared by `std::shared_ptr` between the shell's
// registry and every command job that uses it; it lives until the process ends. Each started
// session gets a new `FrameSlot`, shared by the state, the session's frame handler and any
// frame wait that cloned it; a slot that is no longer current lives until its last holder
// lets go, and nothing carries over from one session to the next.
//
// Lock order (every lock here is a `CheckedMutex`, broken once a holder failed inside it):
//   `CaptureState::control_lock` -> `CaptureState::frame_slot_lock` -> `FrameSlot::lock`.
// A start stores its control and its slot in one critical section, and a stop takes both out in
// one, so a current slot always has its session behind it. Nothing takes them the other way
// round. The frame handler (under the capture layer's handler lock) takes `FrameSlot::frame_lock`
// and then, after releasing it, `FrameSlot::lock`; it never takes a lock of `CaptureState`, so
// joining its thread while holding `control_lock` cannot wait on itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/checked_mutex.h"
#include "platform/desktop/desktop.h"

namespace ql::capture {

// One complete JPEG image, shared by reference and never changed after publication.
using JpegBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Exchange between one session's frame handler and the frame waits of the page.
struct FrameSlot {
  CheckedMutex frame_lock;
  JpegBytes frame;  // Guarded by frame_lock. Set before `seq` is raised.
  // Frames published so far; 0 means none yet.
  std::atomic<std::uint64_t> seq{0};
  // Waits and wake-ups; `lock` guards no data and is held by each notifier while it notifies.
  std::condition_variable_any cv;
  CheckedMutex lock;
  // Goes from false to true once, never back.
  std::atomic<bool> finished{false};

  // Stores `jpeg`, raises `seq`, wakes the waiters. Takes `frame_lock`, then `lock`, never both.
  void publish(JpegBytes jpeg);
  // Marks the slot finished and wakes the waiters. Takes `lock`.
  void finish();
};

// What a new session's frame handler is given.
struct CaptureFlags {
  std::shared_ptr<FrameSlot> frame_slot;
  std::uint32_t fps = 1;      // 1..60
  std::uint32_t max_w = 320;  // 320..3840
  std::uint32_t max_h = 180;  // 180..2160
  std::uint8_t quality = 82;  // 82 below 24 fps, else 75
};

// Process-wide capture state: at most one current session.
struct CaptureState {
  CheckedMutex control_lock;
  std::optional<platform::SessionControl> control;  // Guarded by control_lock.
  // Changed by every stop and every start, so a start can tell that a later stop or start
  // overtook it while its session was being set up. Guarded by control_lock.
  std::uint64_t generation = 0;

  CheckedMutex frame_slot_lock;
  std::shared_ptr<FrameSlot> frame_slot;  // Guarded by frame_slot_lock.
};

}  // namespace ql::capture
