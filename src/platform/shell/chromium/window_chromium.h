// One program window ("main", "web") on the browser: a browser window whose page target the
// shell attached to. It sets the page up before it runs (bindings, injected scripts, request
// interception), applies the window's request policy (request_policy_chromium.h) and serves its
// byte answers (page_transport_chromium.h), keeps the program's title and icon on the X window,
// turns a close of the window into the window's close-requested event (the close guard), and
// answers the shell interface's window methods.
//
// Threads. The `WebviewWindow` methods may be called from any thread: they run their work on the
// shell's main thread and, when they answer, wait for it. Everything else is main-thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/shell/chromium/page_transport_chromium.h"
#include "platform/shell/chromium/request_policy_chromium.h"
#include "platform/shell/chromium/browser_windows_x11.h"
#include "platform/shell/shell.h"

namespace ql::platform::chromium {

class ChromiumShell;

class ChromiumWindow : public WebviewWindow, public std::enable_shared_from_this<ChromiumWindow> {
 public:
  ChromiumWindow(ChromiumShell* shell, WindowConfig config);

  const std::string& label() const override { return config_.label; }
  std::expected<void, std::string> webview_eval(std::string script) override;
  std::expected<void, std::string> webview_navigate(const common::Url& url) override;
  std::expected<std::string, std::string> webview_current_url() override;
  std::expected<bool, std::string> window_is_visible() override;
  std::expected<bool, std::string> window_is_minimized() override;
  std::expected<bool, std::string> window_is_focused() override;
  std::expected<void, std::string> window_unminimize() override;
  std::expected<void, std::string> window_show() override;
  std::expected<void, std::string> window_hide() override;
  std::expected<void, std::string> window_set_focus() override;
  std::expected<void, std::string> window_set_title(std::string title) override;
  std::expected<void, std::string> window_set_always_on_top(bool on_top) override;
  std::expected<void, std::string> window_request_attention(AttentionKind kind) override;
  void window_on_event(std::function<void(WindowEvent&)> handler) override;

  // ---- main thread ----
  const WindowConfig& config() const { return config_; }
  bool alive() const { return !session_id_.empty(); }
  const std::string& session() const { return session_id_; }
  const std::string& target() const { return target_id_; }
  XWindowId xid() const { return xid_; }

  // Binds the window to its page target (an app window's) and sets the page up before it runs.
  // `nonce_title`: the title of the window's first page, also in its address, which finds its X
  // window.
  std::expected<void, std::string> attach(const std::string& target_id,
                                          const std::string& session_id,
                                          const std::string& nonce_title);
  void detach() {
    scripts_ready_ = false;
    pending_url_.reset();
    session_id_.clear();
    target_id_.clear();
    xid_ = 0;
    contexts_.clear();
  }
  // An event of the window's page session.
  void on_event(const std::string& method, const common::Json& params);
  void on_x11(XWindowChange change);
  // The renderer of the window's page ended without being asked to (it crashed or was killed):
  // the window shows the browser's error until it is navigated again.
  void on_renderer_gone();
  void raise(WindowEvent& event);
  bool wants_to_live() const { return keep_on_close_; }
  void keep_on_close() { keep_on_close_ = true; }
  // The address to open the page at again: the last one committed, unless that was still the
  // window's own first page.
  std::string last_url() const {
    if (committed_url_.empty() || committed_url_.find(nonce_) != std::string::npos)
      return config_.url;
    return committed_url_;
  }
  void navigate_now(const std::string& url);
  // The window's own page has not come yet: its first page still shows.
  bool first_page_pending() const {
    return committed_url_.empty() || committed_url_.find(nonce_) != std::string::npos;
  }
  // Takes `base64` (an answer's bytes) to keep for the top-level document to fetch once; the
  // address to fetch, or nothing (and `base64` untouched) when the document has no http(s)
  // origin to serve it under.
  std::optional<std::string> keep_bytes(std::string& base64) {
    return byte_replies_.keep(committed_url_, base64);
  }
  // Looks for the window's X window; true when done looking (found, or given up on).
  bool find_x_window();

 private:
  using Clock = std::chrono::steady_clock;
  struct ContextInfo {
    std::string frame_id;
    std::string world;  // "" for the page's own world
  };

  template <class F>
  auto on_main(F&& f) -> decltype(f());
  // The browser told the id of the window's browser window: sizes or minimises it.
  void on_browser_window(std::int64_t id);
  void on_scripts_ready();
  void set_browser_state(const char* state);
  void grant_permissions(const std::string& url);
  void arm_guard(bool on);
  void on_dialog(const common::Json& params);
  // Loads the window's own page again when a close cancelled it (see `first_page_reloads_`).
  void reload_first_page();
  void on_request_paused(const common::Json& params);
  void on_binding_called(const common::Json& params);
  void on_title_changed(const std::string& title);

  ChromiumShell* shell_;
  WindowConfig config_;
  // Main thread only:
  RequestPolicy policy_{config_};
  std::string target_id_, session_id_;
  std::int64_t browser_window_id_ = -1;
  XWindowId xid_ = 0;
  std::string nonce_title_;                 // while the X window is looked for
  std::string nonce_;                       // names the window's first page
  bool scripts_ready_ = false;              // the browser took the page scripts
  std::optional<std::string> pending_url_;  // to navigate to once it has
  Clock::time_point attached_at_{};
  std::string committed_url_;
  bool error_page_ = false;
  bool hidden_ = false;
  bool focused_ = false;
  bool attention_ = false;      // the window asks for attention until it has the focus
  bool keep_on_close_ = false;  // a close was turned down once: a destroyed window comes back
  int first_page_reloads_ = 0;  // loads of the window's own page still allowed after a close
  std::string shown_title_;
  std::map<std::int64_t, ContextInfo> contexts_;
  Clock::time_point navigation_started_{};
  std::vector<unsigned long> icon_;
  std::function<void(WindowEvent&)> handler_;
  // Byte answers not yet fetched; only for the current top-level document.
  ByteReplies byte_replies_;
};

}  // namespace ql::platform::chromium
