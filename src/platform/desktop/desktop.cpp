/*
 * Gives `StartError` its page-visible text, provides the default `grab_lent` on top of `grab`, and
 * manages one session's thread handle. Dropping or overwriting a `SessionControl` only detaches
 * its thread. `stop_and_join` sets the shared stop flag, posts the backend's quit callback, and
 * then waits for the thread.
 */
#include "platform/desktop/desktop.h"

#include <utility>

namespace ql::platform {
namespace {

const char* kind_name(StartError::Kind kind) {
  using K = StartError::Kind;
  switch (kind) {
    case K::kFailedToJoinThread:
      return "FailedToJoinThread";
    case K::kFailedToInitWinRT:
      return "FailedToInitWinRT";
    case K::kFailedToCreateDispatcherQueueController:
      return "FailedToCreateDispatcherQueueController";
    case K::kFailedToShutdownDispatcherQueue:
      return "FailedToShutdownDispatcherQueue";
    case K::kFailedToSetDispatcherQueueCompletedHandler:
      return "FailedToSetDispatcherQueueCompletedHandler";
    case K::kFailedToRunMessageLoop:
      return "FailedToRunMessageLoop";
    case K::kFailedToStartCaptureThread:
      return "FailedToStartCaptureThread";
    case K::kItemConvertFailed:
      return "ItemConvertFailed";
    case K::kDirectXError:
      return "DirectXError";
    case K::kGraphicsCaptureApiError:
      return "GraphicsCaptureApiError";
    case K::kNewHandlerError:
      return "NewHandlerError";
    case K::kFrameHandlerError:
      return "FrameHandlerError";
  }
  // Reached only for a value outside the enumerators.
  return "FailedToStartCaptureThread";
}

}  // namespace

bool Desktop::grab_lent(const GrabTarget& target,
                        const std::function<void(const FramePixels&)>& use) {
  // The returned picture is owned here and stays alive until `use` returns.
  auto picture = grab(target);
  if (!picture) return false;
  // The row pitch is width × 4 because `Picture` rows carry no padding: width 100 gives 400 bytes
  // per row.
  use(FramePixels{picture->bytes.data(), std::size_t{picture->width} * 4, picture->width,
                  picture->height, ChannelOrder::kBgra, FourthByte::kUndefined});
  return true;
}

std::string StartError::text() const {
  std::string out = kind_name(kind);
  // Gives "Kind(detail)", for example "ItemConvertFailed(Unsupported)", or the bare name when
  // nothing is wrapped.
  if (!detail.empty()) out += "(" + detail + ")";
  return out;
}

SessionControl::SessionControl(std::shared_ptr<SessionShared> shared, std::thread thread,
                               std::function<void()> post_quit)
    : shared_(std::move(shared)), thread_(std::move(thread)), post_quit_(std::move(post_quit)) {}

SessionControl& SessionControl::operator=(SessionControl&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable `std::thread` calls `std::terminate`, so the old session's thread
    // is detached first and keeps running.
    if (thread_.joinable()) thread_.detach();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    post_quit_ = std::move(other.post_quit_);
  }
  return *this;
}

SessionControl::~SessionControl() {
  // Dropping a handle never stops the session; the thread ends by itself once told to.
  if (thread_.joinable()) thread_.detach();
}

void SessionControl::stop_and_join() {
  // The flag is set before the quit is posted and the join begins, so no handler call starts
  // afterwards; a moved-from handle has a null `shared_`.
  if (shared_) shared_->stop.store(true);
  if (post_quit_) post_quit_();
  if (thread_.joinable()) {
    // Joining the calling thread throws `std::system_error`, so the handle is detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a handler cannot wait for its own thread
    } else {
      thread_.join();
    }
  }
}

}  // namespace ql::platform
