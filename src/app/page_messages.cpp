/*
 * Decodes the page's app_msg JSON and dispatches on its "t" field to small handlers. These report
 * info, start the updater, show notifications, open web windows, change autostart and bring the
 * window forward for an incoming call. A missing or mistyped field makes a handler do nothing or
 * fall back; it never fails. Work that sleeps or opens windows runs on detached threads, and the
 * callbacks handed to the updater hold the app only weakly.
 */
#include "app/page_messages.h"

#include <chrono>
#include <thread>

#include "app/base_url.h"
#include "app/flags.h"
#include "app/page_events.h"
#include "app/web_window.h"
#include "common/url.h"
#include "manifest/deployment.h"
#include "platform/shell/page_channel.h"
#include "update/update_run.h"

namespace ql::app {

namespace {

constexpr const char* kPlatform = "linux";

// Returns null for a non-object or an absent key, so callers can probe any value, including the
// empty JSON left by unparseable text.
const common::Json* member(const common::Json& msg, const char* key) {
  if (!msg.is_object()) return nullptr;
  auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

const std::string* string_member(const common::Json& msg, const char* key) {
  const common::Json* value = member(msg, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

void send_info(const AppHandle& app, const std::string& version) {
  send_page_event(app, "info", build_native_info(app, version));
}

void start_update(const AppHandle& app, const std::string& version) {
  update::UpdateContext context;
  std::weak_ptr<platform::Shell> weak = app;
  // The updater's callbacks hold a weak handle, so a running update neither keeps the shell alive
  // nor uses it after it is gone.
  context.send_update_status = [weak](const common::Json& status) {
    if (auto app = weak.lock()) send_page_event(app, "update", status);
  };
  context.app_exit = [weak](int code) {
    if (auto app = weak.lock()) app->app_exit(code);
  };
  context.base_url = base_url();
  context.current_version = version;
  // For example, version 1.2 gives the package name followed by "/1.2".
  context.user_agent = std::string(manifest::kPackageName) + "/" + version;
  context.running = &update_running_flag();
  context.system = app->state<platform::System>();
  update::start_update_thread(std::move(context));
}

void notify(const AppHandle& app, const common::Json& msg) {
  auto main = app->get_webview_window("main");
  const bool focused = main && main->window_is_focused().value_or(false);
  // The notification is skipped only when the main window is both focused and visible; a missing
  // title or body falls back to the built-in title or to empty text.
  if (focused && is_main_window_visible(app)) return;
  const std::string* title = string_member(msg, "title");
  const std::string* body = string_member(msg, "body");
  (void)app->notification_show(title ? *title : "Quillory Чаты", body ? *body : "");
}

void open_url(const AppHandle& app, const common::Json& msg) {
  const std::string* text = string_member(msg, "url");
  if (text == nullptr) return;
  auto url = common::url_parse(*text);
  // Only URLs that parse with the scheme http or https are opened, and the window opens on a
  // detached thread, so this handler returns at once.
  if (!url || (url->scheme != "https" && url->scheme != "http")) return;
  std::thread(open_web_window, app, std::move(*url)).detach();
}

void setting(const AppHandle& app, const std::string& version, const common::Json& msg) {
  const std::string* key = string_member(msg, "key");
  // Any value other than a true boolean, including a missing one, disables autostart; info is then
  // sent for every key, known or not, so the page sees the current state.
  if (key && *key == "autostart") {
    const common::Json* value = member(msg, "value");
    if (value && value->is_boolean() && value->get<bool>()) {
      (void)app->autostart_enable();
    } else {
      (void)app->autostart_disable();
    }
  }
  send_info(app, version);
}

void call_state(const AppHandle& app, const common::Json& msg) {
  const std::string* state = string_member(msg, "state");
  // Only the "incoming" state acts; visibility is read before show_main_window changes it.
  if (state == nullptr || *state != "incoming") return;
  const bool was_visible = is_main_window_visible(app);
  show_main_window(app);
  auto main = app->get_webview_window("main");
  if (!main) return;
  (void)main->window_request_attention(platform::AttentionKind::kCritical);
  // Attention is requested whenever the window exists; always-on-top is set only when the window
  // was hidden before, and a detached thread clears it again.
  if (!was_visible) {
    (void)main->window_set_always_on_top(true);
    std::thread(release_always_on_top, main).detach();
  }
}

}  // namespace

common::Json build_native_info(const AppHandle& app, const std::string& version) {
  // "autostart" reports false when the query fails.
  return common::Json{{"aecRef", true},
                      {"audio", true},
                      {"autostart", app->autostart_is_enabled().value_or(false)},
                      {"browser", true},
                      {"capture", true},
                      {"platform", kPlatform},
                      {"updater", 2},
                      {"version", version}};
}

void release_always_on_top(std::shared_ptr<platform::WebviewWindow> window) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  (void)window->window_set_always_on_top(false);
}

void handle_app_msg(const AppHandle& app, const std::string& version, const std::string& text) {
  // Text that is no JSON, or nests deeper than any page call may, carries no message.
  auto parsed = common::json_parse_bounded(text, platform::kMaxPageArgsDepth);
  // A parse failure leaves an empty JSON value, in which string_member finds no "t", so the
  // message is dropped.
  const common::Json msg = parsed ? std::move(*parsed) : common::Json();
  const std::string* type = string_member(msg, "t");
  if (type == nullptr) return;
  // Unknown types are ignored; "info" and "hello" also force a visibility event, so a newly loaded
  // page learns the current state.
  if (*type == "info" || *type == "hello") {
    send_info(app, version);
    report_visibility(app, true);
  } else if (*type == "update") {
    start_update(app, version);
  } else if (*type == "notify") {
    notify(app, msg);
  } else if (*type == "openUrl") {
    open_url(app, msg);
  } else if (*type == "setting") {
    setting(app, version, msg);
  } else if (*type == "callState") {
    call_state(app, msg);
  }
}

}  // namespace ql::app
