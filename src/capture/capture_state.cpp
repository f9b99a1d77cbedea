/*
 * Hands a session's frames, and then its end, to the frame waits, and wakes every waiter on the
 * slot's condition variable.
 */
#include "capture/capture_state.h"

#include <utility>

namespace ql::capture {

void FrameSlot::publish(JpegBytes jpeg) {
  {
    auto guard = frame_lock.lock();
    frame = std::move(jpeg);
  }
  seq.fetch_add(1);
  auto guard = lock.lock();
  cv.notify_all();
}

void FrameSlot::finish() {
  finished.store(true);
  auto guard = lock.lock();
  cv.notify_all();
}

}  // namespace ql::capture
