// An in-process, deterministic shell for tests of the program's logic.
//
// Every operation is recorded (`log()`), window states are plain fields a test sets, and tests
// raise window, tray, menu and second-start events themselves. Page messages go through the
// same `PageChannel` as in a real backend: a test posts them with the caller identity it wants. The
// thread that created the `FakeShell` counts as the main thread: work posted from other threads
// waits in a queue until the test calls `run_pending()`. All methods are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/tracked_mutex.h"
#include "platform/shell/page_channel.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_builder.h"

namespace ql::platform::fake {

class FakeShell;

class FakeWebviewWindow : public WebviewWindow {
 public:
  FakeWebviewWindow(FakeShell* shell, WindowConfig config);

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

  // Test side. Returns true when a close request was cancelled by the handler.
  bool raise(WindowEventKind kind, bool focused = false);
  const WindowConfig& config() const { return config_; }

  // Window state, as the queries report it. Guarded by the shell's lock.
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;
  std::string current_url;
  std::string title;
  // Make the named queries fail.
  bool fail_visible_query = false;
  bool fail_minimized_query = false;
  bool fail_focused_query = false;
  bool fail_operations = false;
  std::vector<std::string> scripts;  // evaluated scripts, in order

 private:
  std::expected<void, std::string> record(const std::string& op);

  FakeShell* shell_;
  WindowConfig config_;
  std::function<void(WindowEvent&)> handler_;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(std::vector<std::string> args = {"/usr/bin/quillory-chats"});

  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) override;
  std::expected<std::shared_ptr<WebviewWindow>, std::string> webview_window_build(
      WindowConfig config) override;
  std::expected<std::shared_ptr<TrayIcon>, std::string> tray_build(TrayConfig config) override;
  std::expected<void, std::string> notification_show(std::string title, std::string body) override;
  std::expected<bool, std::string> autostart_is_enabled() override;
  std::expected<void, std::string> autostart_enable() override;
  std::expected<void, std::string> autostart_disable() override;
  std::expected<void, std::string> open_with_system(std::string url) override;
  void app_exit(int code) override;
  void run_on_main_thread(std::function<void()> task) override;
  bool is_main_thread() const override;
  const std::vector<std::string>& args() const override { return args_; }
  const std::string& package_version() const override { return version; }

  // Test side.
  std::shared_ptr<FakeWebviewWindow> window(std::string_view label);
  void run_pending();
  // Waits (up to `timeout_ms`) until `pred()` holds, running posted work meanwhile.
  bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000);
  std::vector<std::string> log();
  std::vector<std::pair<std::string, std::string>> notifications();
  std::vector<std::string> opened_urls();
  std::optional<int> exit_code();
  const TrayConfig* tray() const { return tray_ ? &*tray_ : nullptr; }
  // Every script evaluated in the window "main".
  std::vector<std::string> main_scripts();

  // Page messages. `serve_pages` sets up the channel (the backend does it at its build); then a
  // test posts messages on the main (test) thread and runs posted work until the answer came.
  void serve_pages(PageChannel::AccessCheck access_check, PageChannel::Handler handler,
                   std::vector<std::string> embedded_paths);
  void page_message(CallerIdentity caller, const PageRequest& request,
                    PageChannel::ReplySink reply);
  // `page_message`, waiting up to `timeout_ms` for the reply; nothing when none came.
  std::optional<EncodedReply> page_call(CallerIdentity caller, const PageRequest& request,
                                        int timeout_ms = 5000);

  std::string version = "1.0.18";
  bool autostart = false;
  bool fail_autostart = false;
  bool fail_notifications = false;
  bool fail_window_build = false;
  bool fail_tray_build = false;

  common::TrackedMutex lock;  // Guards every field of the shell and its windows.

 private:
  friend class FakeWebviewWindow;
  void append_log(std::string entry);  // Requires lock held.

  std::vector<std::string> args_;
  std::thread::id main_thread_;
  std::map<std::string, std::shared_ptr<FakeWebviewWindow>, std::less<>> windows_;
  std::optional<TrayConfig> tray_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  std::vector<std::string> opened_urls_;
  std::optional<int> exit_code_;
  std::deque<std::function<void()>> pending_;
  std::condition_variable_any pending_cv_;
  std::unique_ptr<PageChannel> channel_;  // main thread
};

class FakeTrayIcon : public TrayIcon {
 public:
  explicit FakeTrayIcon(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
};

// A backend whose build and run a test scripts.
class FakeBackend : public ShellBackend {
 public:
  std::expected<BuildResult, std::string> app_build(ShellBuilder builder,
                                                    ShellContext context) override;
  int app_run(const AppHandle& app) override;

  // Scripted results.
  bool second_instance = false;
  std::optional<std::string> build_error;
  // What the program handed over.
  std::optional<ShellBuilder> builder;
  std::optional<ShellContext> context;
  std::shared_ptr<FakeShell> shell;
  std::vector<std::string> args = {"/usr/bin/quillory-chats"};
};

}  // namespace ql::platform::fake
