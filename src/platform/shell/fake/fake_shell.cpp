/*
 * Keeps the test shell and its windows in memory. Every mutating call appends an entry to the
 * shared log under the shell's lock, then changes state only when the matching failure flag is
 * off. Windows reach the shell's lock and log through a back pointer, so the shell must outlive
 * them. Work posted from other threads waits in a queue that `run_pending` and `wait_until` drain
 * on the creating thread; `page_call` builds a blocking request on top of that. `FakeBackend`
 * records what the program handed to its build, creates the shell with its page channel, and runs
 * the setup callback.
 */
#include "platform/shell/fake/fake_shell.h"

#include <chrono>

namespace ql::platform::fake {

FakeWebviewWindow::FakeWebviewWindow(FakeShell* shell, WindowConfig config)
    : visible(config.visible),
      current_url(config.url),
      title(config.title),
      shell_(shell),
      config_(std::move(config)) {}

// The caller must already hold the shell's lock, which `append_log` asserts. The attempt is logged
// even when it then fails, as `label.op`, for example `main.show`.
std::expected<void, std::string> FakeWebviewWindow::record(const std::string& op) {
  shell_->append_log(config_.label + "." + op);
  if (fail_operations) return std::unexpected(op + " failed");
  return {};
}

// The script is stored before the failure check, so it stays in `scripts` even when the eval
// reports failure.
std::expected<void, std::string> FakeWebviewWindow::webview_eval(std::string script) {
  std::lock_guard g(shell_->lock);
  scripts.push_back(script);
  return record("eval");
}

// The URL changes even when `fail_operations` is set; only the result depends on the flag.
std::expected<void, std::string> FakeWebviewWindow::webview_navigate(const common::Url& url) {
  std::lock_guard g(shell_->lock);
  current_url = url.href;
  return record("navigate " + url.href);
}

// No failure flag exists for this query, so it always succeeds.
std::expected<std::string, std::string> FakeWebviewWindow::webview_current_url() {
  std::lock_guard g(shell_->lock);
  return current_url;
}

std::expected<bool, std::string> FakeWebviewWindow::window_is_visible() {
  std::lock_guard g(shell_->lock);
  if (fail_visible_query) return std::unexpected("query failed");
  return visible;
}

std::expected<bool, std::string> FakeWebviewWindow::window_is_minimized() {
  std::lock_guard g(shell_->lock);
  if (fail_minimized_query) return std::unexpected("query failed");
  return minimized;
}

std::expected<bool, std::string> FakeWebviewWindow::window_is_focused() {
  std::lock_guard g(shell_->lock);
  if (fail_focused_query) return std::unexpected("query failed");
  return focused;
}

std::expected<void, std::string> FakeWebviewWindow::window_unminimize() {
  std::lock_guard g(shell_->lock);
  // Here and in the setters below, the state field changes only when the recorded operation
  // succeeded.
  auto r = record("unminimize");
  if (r) minimized = false;
  return r;
}

std::expected<void, std::string> FakeWebviewWindow::window_show() {
  std::lock_guard g(shell_->lock);
  auto r = record("show");
  if (r) visible = true;
  return r;
}

// Hiding also clears `focused`, so a later focus query reports false.
std::expected<void, std::string> FakeWebviewWindow::window_hide() {
  std::lock_guard g(shell_->lock);
  auto r = record("hide");
  if (r) {
    visible = false;
    focused = false;
  }
  return r;
}

std::expected<void, std::string> FakeWebviewWindow::window_set_focus() {
  std::lock_guard g(shell_->lock);
  auto r = record("focus");
  if (r) focused = true;
  return r;
}

std::expected<void, std::string> FakeWebviewWindow::window_set_title(std::string new_title) {
  std::lock_guard g(shell_->lock);
  auto r = record("title " + new_title);
  if (r) title = std::move(new_title);
  return r;
}

std::expected<void, std::string> FakeWebviewWindow::window_set_always_on_top(bool on_top) {
  std::lock_guard g(shell_->lock);
  auto r = record(on_top ? "always_on_top true" : "always_on_top false");
  if (r) always_on_top = on_top;
  return r;
}

// Only logged: no field tracks attention requests.
std::expected<void, std::string> FakeWebviewWindow::window_request_attention(AttentionKind kind) {
  std::lock_guard g(shell_->lock);
  return record(kind == AttentionKind::kCritical ? "attention critical"
                                                 : "attention informational");
}

// Replaces any earlier handler; a window keeps one.
void FakeWebviewWindow::window_on_event(std::function<void(WindowEvent&)> handler) {
  std::lock_guard g(shell_->lock);
  handler_ = std::move(handler);
}

// The handler is copied under the lock and called after the lock is released, so it can call
// window methods that take the lock. A focus change updates `focused` before the handler runs. The
// prevent callback writes to a local flag and is valid only during the handler call.
bool FakeWebviewWindow::raise(WindowEventKind kind, bool focus) {
  std::function<void(WindowEvent&)> handler;
  {
    std::lock_guard g(shell_->lock);
    handler = handler_;
    if (kind == WindowEventKind::kFocusChanged) focused = focus;
  }
  bool prevented = false;
  WindowEvent event{kind, focus, [&prevented] { prevented = true; }};
  if (handler) handler(event);
  return prevented;
}

// The constructing thread becomes the main thread for `is_main_thread`.
FakeShell::FakeShell(std::vector<std::string> args)
    : args_(std::move(args)), main_thread_(std::this_thread::get_id()) {}

std::shared_ptr<WebviewWindow> FakeShell::get_webview_window(std::string_view label) {
  return window(label);
}

// Returns null for a label that was never built.
std::shared_ptr<FakeWebviewWindow> FakeShell::window(std::string_view label) {
  std::lock_guard g(lock);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Logged before the failure check, so a failed build still shows in the log. A second build with
// the same label replaces the earlier window in the map.
std::expected<std::shared_ptr<WebviewWindow>, std::string> FakeShell::webview_window_build(
    WindowConfig config) {
  std::lock_guard g(lock);
  append_log("build " + config.label + " " + config.url);
  if (fail_window_build) return std::unexpected("window build failed");
  auto window = std::make_shared<FakeWebviewWindow>(this, std::move(config));
  windows_[window->label()] = window;
  return window;
}

// Only the last tray config is kept, and the shell does not keep the returned icon.
std::expected<std::shared_ptr<TrayIcon>, std::string> FakeShell::tray_build(TrayConfig config) {
  std::lock_guard g(lock);
  append_log("tray " + config.id);
  if (fail_tray_build) return std::unexpected("tray build failed");
  auto icon = std::make_shared<FakeTrayIcon>(config.id);
  tray_ = std::move(config);
  return icon;
}

std::expected<void, std::string> FakeShell::notification_show(std::string title, std::string body) {
  std::lock_guard g(lock);
  append_log("notify");
  if (fail_notifications) return std::unexpected("notification failed");
  notifications_.emplace_back(std::move(title), std::move(body));
  return {};
}

std::expected<bool, std::string> FakeShell::autostart_is_enabled() {
  std::lock_guard g(lock);
  if (fail_autostart) return std::unexpected("autostart query failed");
  return autostart;
}

std::expected<void, std::string> FakeShell::autostart_enable() {
  std::lock_guard g(lock);
  append_log("autostart enable");
  if (fail_autostart) return std::unexpected("autostart failed");
  autostart = true;
  return {};
}

std::expected<void, std::string> FakeShell::autostart_disable() {
  std::lock_guard g(lock);
  append_log("autostart disable");
  if (fail_autostart) return std::unexpected("autostart failed");
  autostart = false;
  return {};
}

// No failure flag exists here; every URL is appended in call order.
std::expected<void, std::string> FakeShell::open_with_system(std::string url) {
  std::lock_guard g(lock);
  append_log("open " + url);
  opened_urls_.push_back(std::move(url));
  return {};
}

// The first exit code wins. Later calls are still logged but leave the code unchanged.
void FakeShell::app_exit(int code) {
  std::lock_guard g(lock);
  append_log("exit " + std::to_string(code));
  if (!exit_code_) exit_code_ = code;
}

// On the main thread the task runs at once, inside the caller. Otherwise it is queued, and the
// notify wakes a waiting `wait_until`.
void FakeShell::run_on_main_thread(std::function<void()> task) {
  if (is_main_thread()) {
    task();
    return;
  }
  {
    std::lock_guard g(lock);
    pending_.push_back(std::move(task));
  }
  pending_cv_.notify_all();
}

bool FakeShell::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Pops one task at a time and runs it with the lock released, so a task may post more work or call
// shell methods. Work posted while draining runs in the same loop.
void FakeShell::run_pending() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard g(lock);
      if (pending_.empty()) return;
      task = std::move(pending_.front());
      pending_.pop_front();
    }
    task();
  }
}

// Each round drains the queue and then tests the predicate. Between rounds it sleeps at most 10
// ms, or less if work is posted. Once the deadline has passed it drains one last time and returns
// the predicate's value. With timeout 0 the first failed check leads straight to that final drain.
bool FakeShell::wait_until(const std::function<bool()>& pred, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    run_pending();
    if (pred()) return true;
    std::unique_lock g(lock);
    // A wakeup, or a 10 ms timeout before the deadline, loops back for another round.
    if (pending_cv_.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(10))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      g.unlock();
      run_pending();
      return pred();
    }
  }
}

std::vector<std::string> FakeShell::log() {
  std::lock_guard g(lock);
  return log_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::notifications() {
  std::lock_guard g(lock);
  return notifications_;
}

std::vector<std::string> FakeShell::opened_urls() {
  std::lock_guard g(lock);
  return opened_urls_;
}

std::optional<int> FakeShell::exit_code() {
  std::lock_guard g(lock);
  return exit_code_;
}

// Returns a copy taken under the lock, or an empty list when there is no window labelled "main".
std::vector<std::string> FakeShell::main_scripts() {
  std::lock_guard g(lock);
  auto it = windows_.find("main");
  return it == windows_.end() ? std::vector<std::string>{} : it->second->scripts;
}

// Every caller in this file takes `lock` before calling this.
void FakeShell::append_log(std::string entry) {
  lock.assert_held();
  log_.push_back(std::move(entry));
}

// Replaces any earlier channel; the new one is given this shell by reference.
void FakeShell::serve_pages(PageChannel::AccessCheck access_check, PageChannel::Handler handler,
                            std::vector<std::string> embedded_paths) {
  channel_ = std::make_unique<PageChannel>(*this, std::move(access_check), std::move(handler),
                                           std::move(embedded_paths));
}

void FakeShell::page_message(CallerIdentity caller, const PageRequest& request,
                             PageChannel::ReplySink reply) {
  // A test that never set up pages gets a channel with no access check, no handler and no embedded
  // paths.
  if (!channel_) serve_pages(nullptr, nullptr, {});
  channel_->receive(std::move(caller), request, std::move(reply));
}

std::optional<EncodedReply> FakeShell::page_call(CallerIdentity caller, const PageRequest& request,
                                                 int timeout_ms) {
  // The reply slot and its mutex are shared with the sink, so a reply that arrives after a timeout
  // still has somewhere to go; it is not returned.
  auto reply = std::make_shared<std::optional<EncodedReply>>();
  auto reply_lock = std::make_shared<std::mutex>();
  page_message(std::move(caller), request, [reply, reply_lock](EncodedReply r) {
    std::lock_guard g(*reply_lock);
    *reply = std::move(r);
  });
  wait_until(
      [&] {
        std::lock_guard g(*reply_lock);
        return reply->has_value();
      },
      timeout_ms);
  std::lock_guard g(*reply_lock);
  return *reply;
}

// The builder and context are stored first, so a test can inspect them even when the build fails
// or reports a second instance. A second instance gets no shell. The new shell's channel takes the
// access check and asset paths from the context and the command handler from the builder.
std::expected<BuildResult, std::string> FakeBackend::app_build(ShellBuilder b, ShellContext c) {
  builder = std::move(b);
  context = std::move(c);
  if (build_error) return std::unexpected(*build_error);
  if (second_instance) return BuildResult{nullptr, true};
  shell = std::make_shared<FakeShell>(args);
  shell->serve_pages(context->access_check, builder->command_handler, context->asset_paths);
  return BuildResult{shell, false};
}

// Requires a build that created a shell, since `builder` and `shell` are dereferenced. A failed
// setup gives 101; otherwise the result is the code from the shell's first `app_exit`, or 0.
int FakeBackend::app_run(const AppHandle& app) {
  if (builder->setup) {
    auto r = builder->setup(app);
    if (!r) return 101;
  }
  return shell->exit_code().value_or(0);
}

}  // namespace ql::platform::fake
