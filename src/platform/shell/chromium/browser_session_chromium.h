// The browser of a run: its process and DevTools pipe, the X connection to its windows, and the
// page targets it attaches to. The shell asks it for a new window's page target: the browser is
// started with the first one, later ones are asked of it on the command line; each is an app
// window (no tab strip, no toolbar), and no other window of the browser reaches the screen.
//
// The browser ends with its last window whatever its command line says, so a window of its own
// that never shows (the keeper) keeps it running while the program's windows close and open
// again: a window closed while its page loads comes back in the same browser. The first window
// shows only once the keeper is there (or once it is given up on, after `kKeeperTimeout`).
//
// Threads. Everything but the pipe's reader runs on the shell's main thread. The reader thread
// notes each auto-attached target (so that a window being opened, which waits on the main
// thread, can claim its target before the event is handled) and posts every event to the main
// context, where `on_event` gets it; `on_closed` runs there when the browser's end of the pipe
// closes. Events of a browser that was stopped are dropped.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/shell/chromium/devtools_pipe_chromium.h"
#include "platform/shell/chromium/browser_windows_x11.h"
#include "platform/shell/shell.h"

namespace ql::platform::chromium {

// How long a new window may take to show its page target.
inline constexpr std::chrono::seconds kAttachTimeout{20};
// How long the first window waits to show for the window that keeps the browser running.
inline constexpr std::chrono::seconds kKeeperTimeout{4};

class BrowserSession {
 public:
  using EventHandler = std::function<void(const common::Json& message)>;
  using X11Handler = std::function<void(XWindowChange, XWindowId)>;

  // `browser`: the executable; `app_id` names the private profile. The handlers run on the main
  // thread and may outlive the session (they are copied into posted tasks).
  BrowserSession(std::string browser, std::string app_id, EventHandler on_event,
                 std::function<void()> on_closed, X11Handler on_x11);
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  struct PageTarget {
    std::string target_id, session_id;
  };
  // A new window showing `first_url`, whose text holds `nonce`: the browser is started with it
  // when none runs. The target waits for the debugger until the window's page is set up.
  std::expected<PageTarget, std::string> open_page(const std::string& first_url,
                                                   const std::string& nonce,
                                                   const WindowConfig& config);

  bool running() const { return pipe_ != nullptr; }
  // Main thread: asks the running browser for another app window at `first_url` (which holds
  // `nonce`), without waiting for it (`await_attached` does, on any thread). The browser opens an
  // app window only for its command line: a short-lived second browser process on the same
  // profile hands it over. That process never outlives the program nor this browser (else it
  // would start a browser of its own on the profile).
  std::expected<void, std::string> ask_for_window(const std::string& first_url,
                                                  const std::string& nonce,
                                                  const WindowConfig& config);
  // Any thread: waits for the auto-attach of the target whose address holds `nonce`; its target
  // and session ids, or nothing when the browser did not attach it in time.
  std::optional<std::pair<std::string, std::string>> await_attached(const std::string& nonce);

  // The running browser's pipe, or null; its X connection, or null without a display.
  DevtoolsPipe* pipe() { return pipe_.get(); }
  X11Windows* x11() { return x11_.get(); }

  // A target attached to on the main thread: no window waits for it any more.
  void forget_attached(const std::string& target_id);
  // A target the program did not open (`params` of Target.attachedToTarget): pages and developer
  // tools are closed, anything else runs on without the shell.
  void dismiss(const common::Json& params);
  void close_target(const std::string& target_id) {
    if (pipe_) pipe_->send("Target.closeTarget", {{"targetId", target_id}});
  }
  // Ends the browser; the next `open_page` starts a fresh one.
  void stop();

  // Runs `task` once the running browser has its keeper window or has been given up waiting for
  // it; at once when nothing is waited for. Dropped when the browser ends first.
  void after_keeper(std::function<void()> task);
  // True when the attached target (`params` of Target.attachedToTarget) is the keeper's, which
  // then runs on without the shell.
  bool claim_keeper(const common::Json& params);
  // A target went: when it was the keeper's, the browser is asked for another one.
  void on_target_gone(const std::string& target_id);

 private:
  struct Attached {
    std::string session_id, url, opener_id, type;
  };
  std::expected<void, std::string> launch(const std::string& first_url, const std::string& nonce,
                                          const WindowConfig& config);
  // Lets the target of the paused session `sid` run on without the shell.
  void let_run(const std::string& sid);
  // Asks the running browser for its keeper window, held off the screen for good.
  void keep_running();
  void keeper_settled();
  // Tells the X connection that the window with `nonce` in its address is the program's.
  void expect_window(const std::string& nonce, const WindowConfig& config);
  // Waits (on the thread that opens a window) for the auto-attach of a target whose URL holds
  // `url_part`.
  std::optional<std::pair<std::string, Attached>> wait_attached(const std::string& url_part);

  const std::string browser_, app_id_;
  std::string profile_;  // the running browser's profile folder
  EventHandler on_event_;
  std::function<void()> on_closed_;
  X11Handler on_x11_;

  // Main thread:
  std::unique_ptr<DevtoolsPipe> pipe_;
  std::unique_ptr<X11Windows> x11_;
  guint x11_source_ = 0;
  // The second processes still running, with their child watches.
  std::map<GPid, guint> handovers_;
  std::string keeper_nonce_;   // in the keeper's address; empty when none is asked for
  std::string keeper_target_;  // the keeper's page target once it is there
  bool keeper_settled_ = false;
  std::vector<std::function<void()>> after_keeper_;
  // Counts browsers started; events of an earlier one are dropped.
  std::shared_ptr<std::atomic<int>> generation_ = std::make_shared<std::atomic<int>>(0);

  // Auto-attached targets not yet handled on the main thread, by target id. Filled by the
  // reader thread, so a window being built can claim its target before the event is handled.
  std::mutex attached_lock_;  // Guards attached_.
  std::condition_variable attached_changed_;
  std::map<std::string, Attached> attached_;
};

}  // namespace ql::platform::chromium
