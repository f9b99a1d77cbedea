/*
 * Builds and runs the GTK shell. GtkBackend makes a GtkShell and has it claim the single instance.
 * It then opens the display, opens the page channel and keeps the shell so that app_run can enter
 * the GTK main loop. GtkShell answers Shell calls by moving GTK work onto the main thread through
 * call_on_main or run_on_main_thread, and it serves its windows as their WindowHost. Windows are
 * kept by label in a map guarded by windows_lock_. The WebKit web context is made with the first
 * window and reused after that.
 */
#include "platform/shell/gtk/shell_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell/gio/desktop_services.h"
#include "platform/shell/gio/main_thread.h"
#include "platform/shell/gio/open_uri_gio.h"
#include "platform/shell/gtk/display_loss_x11.h"
#include "platform/shell/gtk/embedded_pages_gtk.h"
#include "platform/shell/gtk/page_transport_gtk.h"
#include "platform/shell/gtk/window_gtk.h"

namespace ql::platform::gtk {

namespace {

class GtkShell : public Shell, public WindowHost {
 public:
  // main_thread_ records the constructing thread, and is_main_thread compares against it, so the
  // shell must be constructed on the thread that will later run gtk_main.
  GtkShell(std::vector<std::string> args, ShellBuilder builder, ShellContext context)
      : args_(std::move(args)),
        builder_(std::move(builder)),
        context_(std::move(context)),
        main_thread_(std::this_thread::get_id()),
        services_(context_, builder_) {}

  // Main thread, once the shell is shared (the channel keeps a reference to it).
  void open_page_channel() {
    // The handler is copied out so the lambda holds no pointer to the shell. An empty handler
    // makes every page call answer false.
    auto handler = builder_.command_handler;
    channel_ = std::make_unique<PageChannel>(
        *this, context_.access_check,
        [handler](PageCall call) {
          return handler && gio::fatal_on_exception([&] { return handler(std::move(call)); });
        },
        context_.asset_paths);
    // The transport reads from channel_, so it is made after the channel.
    page_transport_ = std::make_unique<PageTransport>(*channel_);
  }

  // Returns null for an unknown label. The lock lets this run off the main thread while windows
  // are added or forgotten.
  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) override {
    std::lock_guard g(windows_lock_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::expected<std::shared_ptr<WebviewWindow>, std::string> webview_window_build(
      WindowConfig config) override {
    // Runs on the main thread. The duplicate label is refused before any GTK work, and the lock is
    // not held while build() runs.
    return gio::call_on_main(
        *this,
        [this, config = std::move(config)]() mutable
        -> std::expected<std::shared_ptr<WebviewWindow>, std::string> {
          {
            std::lock_guard g(windows_lock_);
            if (windows_.contains(config.label)) {
              return std::unexpected("a webview with label `" + config.label + "` already exists");
            }
          }
          // A failed web context stops the build, and the caller gets the reason web_context()
          // recorded.
          if (!web_context()) return std::unexpected(web_context_error_);
          auto window = std::make_shared<ShellWindow>(*this, std::move(config));
          window->build();
          std::lock_guard g(windows_lock_);
          windows_[window->label()] = window;
          return window;
        });
  }

  std::expected<std::shared_ptr<TrayIcon>, std::string> tray_build(
      platform::TrayConfig config) override {
    return gio::call_on_main(*this, [this, config = std::move(config)]() mutable {
      return services_.tray_build(std::move(config));
    });
  }

  std::expected<void, std::string> notification_show(std::string title, std::string body) override {
    run_on_main_thread([this, title = std::move(title), body = std::move(body)] {
      services_.notification_show(title, body);
    });
    return {};
  }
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
    return gio::call_on_main(*this, [&url] { return gio::open_with_system(url); });
  }

  // The code is stored before the loop is asked to quit, so run() reads it once gtk_main returns.
  void app_exit(int code) override {
    exit_code_.store(code);
    run_on_main_thread([] { gtk_main_quit(); });
  }

  // On the main thread the task runs at once, inside this call; from other threads it is queued on
  // the main context.
  void run_on_main_thread(std::function<void()> task) override {
    if (is_main_thread()) {
      task();
      return;
    }
    gio::invoke_on_main_context(std::move(task));
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  const std::vector<std::string>& args() const override { return args_; }
  const std::string& package_version() const override { return context_.package_version; }

  // WindowHost.
  Shell& shell() override { return *this; }
  WebKitWebContext* web_context() override;
  const std::optional<IconImage>& default_icon() const override { return context_.default_icon; }
  PermissionPrompts& permission_prompts() override { return permission_prompts_; }
  // channel_ is dereferenced without a check, so open_page_channel must have run before any window
  // asks.
  bool is_embedded_page(std::string_view url) const override {
    return channel_->is_embedded_page(url);
  }
  bool receive_page_message(const std::string& window_label, WebKitUserMessage* message) override {
    return page_transport_->receive(window_label, message);
  }
  void forget_window(const std::string& label) override {
    std::lock_guard g(windows_lock_);
    windows_.erase(label);
  }

  // Main thread.
  bool claim_single_instance(bool& handed_over, std::string& error) {
    // The shell is passed as a weak reference, so it must already be held by a shared_ptr, as
    // app_build does.
    return services_.claim_single_instance(weak_from_this(), args_, handed_over, error);
  }
  int run();

 private:
  std::vector<std::string> args_;
  ShellBuilder builder_;
  ShellContext context_;
  std::thread::id main_thread_;
  gio::DesktopServices services_;
  std::unique_ptr<PageChannel> channel_;           // main thread; set before any window exists
  std::unique_ptr<PageTransport> page_transport_;  // main thread; set with channel_
  WebKitWebContext* web_context_ = nullptr;        // main thread
  std::string web_context_error_;                  // main thread; why there is no web context
  PermissionPrompts permission_prompts_;           // main thread
  std::atomic<int> exit_code_{0};
  mutable std::mutex windows_lock_;  // Guards windows_.
  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
};

// Made with the first window. Without the web process extension a page could reach no command,
// so no window is built then.
WebKitWebContext* GtkShell::web_context() {
  // The context is kept after the first success. A failure leaves it null with web_context_error_
  // set, so the next window tries again.
  if (web_context_ != nullptr) return web_context_;
  auto folder = page_extension_folder();
  if (!folder) {
    web_context_error_ = folder.error();
    return nullptr;
  }
  web_context_ = webkit_web_context_new();
  configure_page_transport(web_context_, *folder, context_.page_scripts);
  // The lambda reads channel_ each time a URL is checked, not when the context is made.
  serve_embedded_pages(web_context_, EmbeddedPages{[this](std::string_view url) {
                                                     return channel_->is_embedded_page(url);
                                                   },
                                                   context_.asset_get});
  return web_context_;
}

int GtkShell::run() {
  // Setup is queued to run once the loop starts. gtk_main blocks until app_exit calls
  // gtk_main_quit.
  gio::run_setup_when_loop_starts(*this, builder_);
  gtk_main();
  // This is 0 unless app_exit stored a code.
  return exit_code_.load();
}

class GtkBackend : public ShellBackend {
 public:
  explicit GtkBackend(std::vector<std::string> args) : args_(std::move(args)) {}

  std::expected<BuildResult, std::string> app_build(ShellBuilder builder,
                                                    ShellContext context) override {
    // The single instance is claimed before the display is opened, so a process that hands its
    // arguments over never opens it and returns a null shell with the handed-over flag set.
    auto shell = std::make_shared<GtkShell>(args_, std::move(builder), std::move(context));
    bool handed_over = false;
    std::string error;
    if (!shell->claim_single_instance(handed_over, error)) return std::unexpected(error);
    if (handed_over) return BuildResult{nullptr, true};
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    end_on_display_loss();
    shell->open_page_channel();
    shell_ = shell;
    return BuildResult{shell, false};
  }

  // shell_ is set only by a successful app_build that did not hand over, which must come first.
  int app_run(const AppHandle&) override { return shell_->run(); }

 private:
  std::vector<std::string> args_;
  std::shared_ptr<GtkShell> shell_;
};

}  // namespace

std::unique_ptr<ShellBackend> make_gtk_backend(std::vector<std::string> args) {
  return std::make_unique<GtkBackend>(std::move(args));
}

}  // namespace ql::platform::gtk
