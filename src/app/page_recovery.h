// The main window's page after its page process ended under it (a crash, the system ending it,
// too much memory): the web view is empty and every call the page had on its way is lost.
//
// `on_main_page_gone` ends what that page started, as if it had called `cap_stop` and
// `aud_stop` for both slots, and loads the start page again after the pause `PageRecovery`
// gives: at once the first time, then longer each time the page dies again soon after, so a page
// that kills its process at every load costs little. The sessions are ended once more just
// before the new load, so a start that was still on its way when the page died leaves nothing
// running either.
//
// Threads: `on_main_page_gone` and `PageRecovery` run on the main thread; the pause runs on a
// short-lived thread of its own, and the reload goes back to the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "platform/shell/shell.h"

namespace ql::app {

using platform::AppHandle;

class PageRecovery {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The first reload waits `kFirstPause`, each one soon after the last twice as long, up to
  // `kLongestPause`; a page that lived `kCalm` since its last reload starts over.
  static constexpr std::chrono::milliseconds kFirstPause{250};
  static constexpr std::chrono::milliseconds kLongestPause{60'000};
  static constexpr std::chrono::seconds kCalm{60};

  explicit PageRecovery(Clock clock = {});

  // The page died now: how long to wait before loading the start page again.
  std::chrono::milliseconds next_pause();

 private:
  Clock clock_;
  std::chrono::milliseconds pause_{0};  // the last pause given; 0 before the first
  std::optional<std::chrono::steady_clock::time_point>
      reloaded_at_;  // when the last reload was due
};

// Ends the capture session and both sound slots, as `cap_stop` and `aud_stop` do.
void end_page_sessions(const AppHandle& app);

// The main window's page process is gone: ends its sessions and, after `recovery`'s pause,
// loads the start page again.
void on_main_page_gone(const AppHandle& app, PageRecovery& recovery);

}  // namespace ql::app
