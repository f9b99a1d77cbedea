// The shell interface on the browser: the program's windows (window_chromium.h) on one browser
// (browser_session_chromium.h), the page channel their pages call, and the desktop services shared
// with the GTK backend (tray, notifications, start at sign-in, single instance, system opener).
//
// It owns the table of windows and their lifecycle: a window whose page target goes (closed
// while its page loaded, or the browser ended) and that turns closes into hiding comes back,
// hidden, with its page (in the running browser, which its keeper window keeps running, else in
// a fresh one); the others are destroyed.
//
// Threads: the GLib main loop runs on the main thread, and every browser and X11 decision is
// taken there. The `Shell` methods may be called from any thread: they post to the main context
// and, when they answer, wait for it. `windows_` is also read by `get_webview_window` elsewhere.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/shell/chromium/browser_session_chromium.h"
#include "platform/shell/chromium/window_chromium.h"
#include "platform/shell/gio/desktop_services.h"
#include "platform/shell/gio/main_thread.h"
#include "platform/shell/gio/open_uri_gio.h"
#include "platform/shell/page_channel.h"
#include "platform/shell/shell_builder.h"

namespace ql::platform::chromium {

class ChromiumShell : public Shell {
 public:
  ChromiumShell(std::vector<std::string> args, std::string browser, ShellBuilder builder,
                ShellContext context);

  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) override;
  std::expected<std::shared_ptr<WebviewWindow>, std::string> webview_window_build(
      WindowConfig config) override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> tray_build(
      platform::TrayConfig config) override;
  std::expected<void, std::string> notification_show(std::string title, std::string body) override;
  std::expected<bool, std::string> autostart_is_enabled() override {
    return services_.autostart().is_enabled();
  }
  std::expected<void, std::string> autostart_enable() override {
    return services_.autostart().enable();
  }
  std::expected<void, std::string> autostart_disable() override {
    return services_.autostart().disable();
  }
  std::expected<void, std::string> open_with_system(std::string url) override {
    return call_on_main([&url] { return gio::open_with_system(url); });
  }

  void app_exit(int code) override {
    exit_code_.store(code);
    run_on_main_thread([this] { g_main_loop_quit(loop_); });
  }

  void run_on_main_thread(std::function<void()> task) override {
    if (is_main_thread()) {
      task();
      return;
    }
    post(std::move(task));
  }
  // Always queued, also on the main thread: runs after the current handler.
  static void post(std::function<void()> task) { gio::invoke_on_main_context(std::move(task)); }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  const std::vector<std::string>& args() const override { return args_; }
  const std::string& package_version() const override { return context_.package_version; }

  template <class F>
  auto call_on_main(F&& f) -> decltype(f()) {
    return gio::call_on_main(*this, std::forward<F>(f));
  }

  bool claim_single_instance(bool& handed_over, std::string& error) {
    return services_.claim_single_instance(weak_from_this(), args_, handed_over, error);
  }
  int run();
  // Main thread, once the shell is shared (the channel and the browser keep references to it).
  void start();

  // ---- used by windows, main thread ----
  DevtoolsPipe* pipe() { return session_->pipe(); }
  X11Windows* x11() { return session_->x11(); }
  BrowserSession& browser() { return *session_; }
  const ShellContext& context() const { return context_; }
  std::vector<std::string> page_scripts() const;
  // The embedded file at the program's address `url` ("ql://localhost/index.html"), or nothing
  // when `url` is no file of the embedded asset table.
  std::optional<Bytes> embedded_file(const std::string& url) const;
  // A message of the page API's transport, from the execution context `context_id` of `window`.
  void handle_page_call(ChromiumWindow& window, std::int64_t context_id, CallerIdentity caller,
                        const std::string& payload);

 private:
  // The first page of a new window: its title (`nonce`) names the window, and its address.
  struct FirstPage {
    std::string nonce, url;
  };
  static std::expected<FirstPage, std::string> first_page(const WindowConfig& config);
  std::expected<void, std::string> open_window(ChromiumWindow& window);
  // Off the main thread: a window of the running browser, built without holding the main thread
  // while the browser makes it; nothing when no browser runs.
  std::optional<std::expected<std::shared_ptr<WebviewWindow>, std::string>> build_beside_main(
      const WindowConfig& config);
  void on_browser_event(const common::Json& message);
  void on_browser_closed();
  void on_x11(XWindowChange change, XWindowId window);
  std::shared_ptr<ChromiumWindow> window_of_session(const std::string& session_id);
  std::shared_ptr<ChromiumWindow> window_of_target(const std::string& target_id);
  void on_window_gone(const std::shared_ptr<ChromiumWindow>& window);
  bool ask_to_keep(ChromiumWindow& window);
  // Ends the browser and starts a fresh one for the windows that must live on.
  void relaunch();
  // The window that takes over from `old`, whose page target went: hidden, at the address it had,
  // raising its events through `old`'s handler.
  std::shared_ptr<ChromiumWindow> successor(const std::shared_ptr<ChromiumWindow>& old);
  // Asks the running browser (which its keeper window keeps running) for `old` again; false when
  // it cannot be asked. Its page target is claimed as it attaches (`claim_reopened`); when the
  // browser makes none in time, a fresh browser does.
  bool reopen(const std::shared_ptr<ChromiumWindow>& old);
  bool claim_reopened(const common::Json& params);

  std::vector<std::string> args_;
  std::string browser_;
  ShellBuilder builder_;
  ShellContext context_;
  std::thread::id main_thread_;
  gio::DesktopServices services_;
  std::unique_ptr<PageChannel> channel_;  // main thread; set before any window exists
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};
  std::unique_ptr<BrowserSession> session_;  // main thread; set by start()
  std::set<std::string> opening_;            // main thread; the first pages of windows on their way
  std::vector<common::Json> held_attaches_;  // main thread; targets attached meanwhile
  // Main thread: windows asked of the running browser again, by the nonce of their first page.
  std::map<std::string, std::shared_ptr<ChromiumWindow>> reopening_;

  mutable std::mutex windows_lock_;  // Guards windows_.
  std::map<std::string, std::shared_ptr<ChromiumWindow>, std::less<>> windows_;
};

}  // namespace ql::platform::chromium
