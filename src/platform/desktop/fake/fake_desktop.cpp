#include "platform/desktop/fake/fake_desktop.h"

#include <algorithm>
#include <future>
#include <utility>

namespace ql::platform::fake {

// One fake session: a command queue served by the session's own thread.
struct FakeDesktop::Session {
  // frame and done point at deliver_frame's locals, which stay alive because that caller blocks on
  // the future until done is set. Quit, close and lose carry no promise.
  struct Command {
    enum class Kind { kFrame, kClose, kLose, kQuit } kind;
    const FakeFrame* frame = nullptr;
    std::promise<FrameOutcome>* done = nullptr;
  };

  // The stop flag, handler and handler_lock live here, held jointly with the SessionControl that
  // start_session returns.
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  std::mutex lock;
  std::condition_variable cv;
  std::deque<Command> commands;  // Guarded by lock.
  // Set only in finish_pending, under lock. It is read without the lock by running_sessions and
  // deliver_frame.
  std::atomic<bool> ended{false};

  // ended is checked under the same lock finish_pending drains with, so a command is either queued
  // before the drain or answered right here. No promise is left unset.
  void post(Command command) {
    {
      std::lock_guard guard(lock);
      if (ended.load()) {
        // The thread is gone: nobody else will answer.
        if (command.done) command.done->set_value(FrameOutcome{});
        return;
      }
      commands.push_back(command);
    }
    cv.notify_all();
  }

  void run() {
    for (;;) {
      Command command;
      {
        std::unique_lock guard(lock);
        // The predicate absorbs spurious wakeups, and commands are taken strictly first in, first
        // out.
        cv.wait(guard, [&] { return !commands.empty(); });
        command = commands.front();
        commands.pop_front();
      }
      switch (command.kind) {
        case Command::Kind::kQuit:
          finish_pending();
          return;
        case Command::Kind::kClose:
        case Command::Kind::kLose:
          end_by_itself();
          return;
        case Command::Kind::kFrame: {
          FrameOutcome outcome = handle(*command.frame);
          // The outcome is set before the thread may end, so the waiting deliver_frame gets the
          // handler's error too.
          command.done->set_value(outcome);
          if (outcome.error) {
            end_by_itself();
            return;
          }
          break;
        }
      }
    }
  }

  // With stop already set, the handler is not called and delivered stays false. map() points at
  // frame.bytes, which stays valid while deliver_frame waits, and it flips outcome.mapped through
  // the reference.
  FrameOutcome handle(const FakeFrame& frame) {
    FrameOutcome outcome;
    if (shared->stop.load()) return outcome;
    class Source final : public FrameSource {
     public:
      Source(const FakeFrame& frame, bool& mapped) : frame_(frame), mapped_(mapped) {}
      std::expected<FramePixels, std::string> map() override {
        mapped_ = true;
        if (frame_.map_error) return std::unexpected(*frame_.map_error);
        return FramePixels{frame_.bytes.data(), frame_.row_pitch, frame_.width,
                           frame_.height,       frame_.order,     frame_.fourth_byte};
      }

     private:
      const FakeFrame& frame_;
      bool& mapped_;
    } source(frame, outcome.mapped);
    // Serialises with handler creation and handle_closed.
    std::lock_guard guard(shared->handler_lock);
    outcome.delivered = true;
    auto result = shared->handler->handle_frame(source);
    if (!result) outcome.error = result.error();
    return outcome;
  }

  // The session ends without a stop: tell the handler, then answer anything still queued.
  void end_by_itself() {
    // exchange lets only whoever sets stop first act. When stop was already set, handle_closed is
    // not called.
    bool was_stopped = shared->stop.exchange(true);
    if (!was_stopped) {
      std::lock_guard guard(shared->handler_lock);
      shared->handler->handle_closed();
    }
    finish_pending();
  }

  // Frames queued behind a quit, close or failure get a default outcome (delivered false). ended
  // is set under lock so later posts answer themselves.
  void finish_pending() {
    std::lock_guard guard(lock);
    ended.store(true);
    for (auto& command : commands) {
      if (command.done) command.done->set_value(FrameOutcome{});
    }
    commands.clear();
  }
};

FakeDesktop::FakeDesktop() = default;

// Threads are not joined here; they belong to the SessionControls. Quit carries no promise, so
// posting it to an ended session does nothing. The list is copied first so post runs without
// lock_.
FakeDesktop::~FakeDesktop() {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard guard(lock_);
    sessions = sessions_;
  }
  for (auto& session : sessions) session->post({Session::Command::Kind::kQuit});
}

void FakeDesktop::set_own_process_id(std::uint32_t pid) {
  std::lock_guard guard(lock_);
  own_pid_ = pid;
}

void FakeDesktop::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard guard(lock_);
  monitors_ = std::move(monitors);
  // Existing pictures keep their index, and clearing the error ends a fail_monitors.
  monitor_pictures_.resize(monitors_.size());
  monitor_error_.reset();
}

void FakeDesktop::fail_monitors(std::string error) {
  std::lock_guard guard(lock_);
  monitor_error_ = std::move(error);
}

void FakeDesktop::set_monitor_picture(std::size_t index, Picture picture) {
  std::lock_guard guard(lock_);
  // Grows the list, so a picture can be set before its monitor exists.
  if (index >= monitor_pictures_.size()) monitor_pictures_.resize(index + 1);
  monitor_pictures_[index] = std::move(picture);
}

void FakeDesktop::set_windows(std::vector<FakeWindow> windows) {
  std::lock_guard guard(lock_);
  windows_ = std::move(windows);
}

void FakeDesktop::remove_window(WindowHandle handle) {
  std::lock_guard guard(lock_);
  std::erase_if(windows_, [&](const FakeWindow& w) { return w.handle == handle; });
}

void FakeDesktop::fail_next_start(StartError error) {
  std::lock_guard guard(lock_);
  next_start_error_ = std::move(error);
}

void FakeDesktop::set_start_hook(std::function<void()> hook) {
  std::lock_guard guard(lock_);
  start_hook_ = std::move(hook);
}

std::vector<GrabTarget> FakeDesktop::grabs() const {
  std::lock_guard guard(lock_);
  return grabs_;
}

std::vector<SessionSettings> FakeDesktop::started_settings() const {
  std::lock_guard guard(lock_);
  return started_;
}

int FakeDesktop::running_sessions() const {
  std::lock_guard guard(lock_);
  // Ended sessions stay in sessions_ and are only filtered out here.
  return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(),
                                        [](const auto& s) { return !s->ended.load(); }));
}

std::shared_ptr<FakeDesktop::Session> FakeDesktop::newest_session() const {
  std::lock_guard guard(lock_);
  return sessions_.empty() ? nullptr : sessions_.back();
}

// Only the newest session gets the frame. If it ends between the check and post, post answers with
// a default outcome, so future.get() always returns.
FrameOutcome FakeDesktop::deliver_frame(const FakeFrame& frame) {
  auto session = newest_session();
  if (!session || session->ended.load()) return {};
  std::promise<FrameOutcome> done;
  auto future = done.get_future();
  session->post({Session::Command::Kind::kFrame, &frame, &done});
  return future.get();
}

void FakeDesktop::close_item() {
  if (auto session = newest_session()) session->post({Session::Command::Kind::kClose});
}

void FakeDesktop::lose_connection() {
  if (auto session = newest_session()) session->post({Session::Command::Kind::kLose});
}

std::uint32_t FakeDesktop::own_process_id() {
  std::lock_guard guard(lock_);
  return own_pid_;
}

std::expected<std::vector<MonitorInfo>, std::string> FakeDesktop::monitors() {
  std::lock_guard guard(lock_);
  if (monitor_error_) return std::unexpected(*monitor_error_);
  return monitors_;
}

std::vector<WindowHandle> FakeDesktop::top_level_windows() {
  std::lock_guard guard(lock_);
  std::vector<WindowHandle> out;
  for (const auto& w : windows_) out.push_back(w.handle);
  return out;
}

WindowFacts FakeDesktop::window_facts(WindowHandle window) {
  std::lock_guard guard(lock_);
  for (const auto& w : windows_) {
    if (w.handle == window) return w.facts;
  }
  return {};
}

// Every target is recorded, found or not. Window grabs match by handle. Others need the rectangle
// to equal a monitor's area exactly, so {0,0,1920,1080} misses a monitor at {0,0,1920,1200}. A
// monitor without a set picture yields nothing.
std::optional<Picture> FakeDesktop::grab(const GrabTarget& target) {
  std::lock_guard guard(lock_);
  grabs_.push_back(target);
  if (target.kind == GrabKind::kWindow) {
    for (const auto& w : windows_) {
      if (w.handle == target.window) return w.picture;
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < monitors_.size(); ++i) {
    const Rect& a = monitors_[i].area;
    const Rect& t = target.area;
    if (a.left == t.left && a.top == t.top && a.right == t.right && a.bottom == t.bottom &&
        i < monitor_pictures_.size()) {
      return monitor_pictures_[i];
    }
  }
  return std::nullopt;
}

// Settings are recorded before any failure check, so refused starts show in started_settings too.
// A queued start error is used once, then cleared.
std::expected<SessionControl, StartError> FakeDesktop::start_session(SessionSettings settings) {
  std::function<void()> hook;
  {
    std::lock_guard guard(lock_);
    SessionSettings copy = settings;
    copy.make_handler = nullptr;
    started_.push_back(std::move(copy));
    if (next_start_error_) {
      StartError error = std::move(*next_start_error_);
      next_start_error_.reset();
      return std::unexpected(std::move(error));
    }
    if (settings.item.kind == CaptureItemKind::kWindow &&
        std::none_of(windows_.begin(), windows_.end(),
                     [&](const FakeWindow& w) { return w.handle == settings.item.window; })) {
      return std::unexpected(StartError{StartError::Kind::kItemConvertFailed, {}});
    }
    // The hook is copied and called only after lock_ is released, so it can call other FakeDesktop
    // methods without deadlocking on the non-recursive mutex.
    hook = start_hook_;
  }
  auto session = std::make_shared<Session>();
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  // ready is captured by reference, which holds because ready_future.wait() below returns only
  // after set_value.
  std::thread thread([session, make = std::move(settings.make_handler), &ready]() mutable {
    {
      std::lock_guard guard(session->shared->handler_lock);
      session->shared->handler = make();
    }
    ready.set_value();
    session->run();
  });
  // The session is registered only once its handler exists, so deliver_frame never reaches a null
  // handler.
  ready_future.wait();
  {
    std::lock_guard guard(lock_);
    sessions_.push_back(session);
  }
  if (hook) hook();
  // Stopping through the control posts a quit, which answers queued frames and ends run.
  return SessionControl(session->shared, std::move(thread),
                        [session] { session->post({Session::Command::Kind::kQuit}); });
}

}  // namespace ql::platform::fake
