#include "platform/shell/chromium/shell_chromium.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/random_hex.h"
#include "platform/shell/chromium/browser_launch.h"
#include "platform/shell/chromium/devtools_pipe.h"
#include "platform/shell/chromium/x11_windows.h"
#include "platform/shell/gtk/autostart_xdg.h"
#include "platform/shell/gtk/gtk_support.h"
#include "platform/shell/gtk/notifications_fdo.h"
#include "platform/shell/gtk/open_uri_gio.h"
#include "platform/shell/gtk/session_bus.h"
#include "platform/shell/gtk/single_instance_unix.h"
#include "platform/shell/gtk/tray_sni.h"
#include "platform/shell/page_channel.h"

namespace ql::platform::chromium {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using common::Json;

// The page calls the program through this binding; the browser tells which execution context
// (and so which frame and document) made each call.
constexpr const char* kBindingName = "__qlChannel";
// The isolated world of the close guard: page script cannot reach or remove its listener.
constexpr const char* kGuardWorld = "ql-guard";
// A beforeunload dialog this soon after a main-frame navigation started belongs to it.
constexpr auto kNavigationDialogWindow = 1500ms;
// How long a new window may take to show its page target and its X window.
constexpr auto kAttachTimeout = 20s;
constexpr auto kXWindowTimeout = 10s;
constexpr guint kXWindowPollMs = 20;

// Keeps the page from leaving by a close of its window: with sticky activation, a beforeunload
// that asks to stay makes the browser raise a dialog, which the shell answers. The shell arms it
// only while the window is shown: the browser brings a window with a dialog forward.
constexpr std::string_view kCloseGuard = R"JS((function () {
  var armed = false;
  Object.defineProperty(window, "__qlGuard", { value: function (on) { armed = on; } });
  addEventListener("beforeunload", function (event) {
    if (!armed || window.top !== window) return;
    event.preventDefault();
    event.returnValue = "";
  });
})();
)JS";

// Tells the shell the top-level document's title whenever it changes (through a binding that
// exists only in the guard's isolated world).
constexpr const char* kTitleBinding = "__qlTitle";
constexpr std::string_view kTitleWatch = R"JS((function () {
  var report = window.__qlTitle;
  if (window.top !== window || typeof report !== "function") return;
  var last = null;
  function check() {
    var title = document.title;
    if (title !== last) { last = title; report(title); }
  }
  new MutationObserver(check).observe(document, { subtree: true, childList: true, characterData: true });
  document.addEventListener("DOMContentLoaded", check);
  check();
})();
)JS";

// window.open never makes a browser window: the request goes to the shell, which applies the
// window's new-window policy, and the page gets null, as from a blocked popup.
constexpr std::string_view kNewWindowScript = R"JS((function () {
  var send = window.__qlChannel;
  if (typeof send !== "function") return;
  // Frames may not call: the page API lives in the top-level document only.
  if (window.top !== window) { try { delete window.__qlChannel; } catch (e) {} }
  var stringify = JSON.stringify, URLCtor = URL, StringCtor = String;
  var base = function () { return document.baseURI; };
  var open = function (url) {
    var href = "";
    try { href = new URLCtor(url === undefined ? "" : StringCtor(url), base()).href; } catch (e) { return null; }
    send(stringify(["open", href]));
    return null;
  };
  try { Object.defineProperty(window, "open", { value: open, writable: false, configurable: false }); } catch (e) {}
})();
)JS";

// The transport of the page API (see `page_api_core_script`): calls go out through the
// binding as a JSON header [id, command, raw], a line break, and the payload as it is (raw bytes
// as Base64), so that only the small header is ever parsed; answers come back
// through `__qlReply(id, kind, value)` evaluated by the shell in the calling document. Byte
// answers (kind 3) are not in the script: `value` is a single-use address in the page's own
// origin that the shell serves from memory, which the transport fetches (the browser carries the
// body to the page as it carries any response). Evaluated at document start, before any page
// script; the binding is taken and removed from the page.
constexpr std::string_view kTransport = R"JS((function () {
  var send = window.__qlChannel;
  if (typeof send !== "function") return null;
  try { delete window.__qlChannel; } catch (e) {}
  var stringify = JSON.stringify, fromCharCode = String.fromCharCode, apply = Reflect.apply;
  var encode = btoa, decode = atob, Bytes = Uint8Array, define = Object.defineProperty;
  var charCodeAt = String.prototype.charCodeAt, subarray = Uint8Array.prototype.subarray;
  var fetchFn = fetch, then = Promise.prototype.then, arrayBuffer = Response.prototype.arrayBuffer;
  var statusOf = Object.getOwnPropertyDescriptor(Response.prototype, "status").get;
  var pending = Object.create(null), next = 1;
  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return encode(text);
  }
  function lost(done) {
    return function (e) { done(2, stringify("the reply was lost: " + e)); };
  }
  define(window, "__qlReply", { value: function (id, kind, value) {
    var done = pending[id];
    if (!done) return;
    delete pending[id];
    if (kind === 3) {
      var body = apply(then, apply(fetchFn, window, [value, { cache: "no-store", credentials: "omit" }]), [
        function (response) {
          if (apply(statusOf, response, []) !== 200) throw "status " + apply(statusOf, response, []);
          return apply(arrayBuffer, response, []);
        }]);
      apply(then, body, [function (buffer) { done(1, buffer); }, lost(done)]);
    } else if (kind === 1) {
      var text = decode(value), bytes = new Bytes(text.length);
      for (var i = 0; i < text.length; i++) bytes[i] = apply(charCodeAt, text, [i]);
      done(1, bytes.buffer);
    } else {
      done(kind, value);
    }
  } });
  return function (command, payload, done) {
    // Too large to carry: refused here, as the shell would, without crossing the browser.
    if (payload.length > @@MAX_BYTES@@) {
      done(2, stringify("invalid args for command `" + command + "`: larger than 8 MiB"));
      return;
    }
    var id = next++;
    pending[id] = done;
    if (typeof payload === "string") send(stringify([id, command, 0]) + "\n" + payload);
    else send(stringify([id, command, 1]) + "\n" + toBase64(payload));
  };
})())JS";

// Byte answers wait under this path of the calling page's origin, each under a token of its own.
constexpr std::string_view kBytesPath = "/__ql_bytes/";
// The kind of `__qlReply` that names such an address.
constexpr int kFetchReply = 3;
// The most answer bytes (as Base64) a window keeps for its page to fetch; beyond it the oldest
// are dropped. A page fetches each at once, but one that cannot (its content security policy
// forbids its own origin) must not make them pile up.
constexpr std::size_t kMaxWaitingBytes = 256 * 1024 * 1024;

using gtk::fatal_on_exception;

std::string base64(const std::vector<std::uint8_t>& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Everything but letters and digits percent-encoded, so the URL reads the same everywhere.
std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (g_ascii_isalnum(c) || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string colour_hex(const Rgba& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// The permissions of the browser that answer a permission kind.
std::vector<std::string> browser_permissions(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::kMicrophone:
      return {"audioCapture"};
    case PermissionKind::kCamera:
      return {"videoCapture"};
    case PermissionKind::kGeolocation:
      return {"geolocation"};
    case PermissionKind::kNotifications:
      return {"notifications"};
    case PermissionKind::kOtherSensors:
      return {"sensors"};
    case PermissionKind::kClipboardRead:
      return {"clipboardReadWrite", "clipboardSanitizedWrite"};
    case PermissionKind::kLocalFonts:
      return {"localFonts"};
    case PermissionKind::kMidiSysex:
      return {"midiSysex"};
    case PermissionKind::kWindowManagement:
      return {"windowManagement"};
    default:
      return {};  // autoplay follows the page's activation, which the shell grants
  }
}

// The origin text of an http(s) URL ("https://host[:port]"), or nothing.
std::optional<std::string> origin_of(const std::string& url) {
  auto parsed = common::url_parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host)
    return std::nullopt;
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

// Runs `x11.dispatch()` from the main loop whenever the X connection is readable or Xlib
// already holds events read along with a reply (which leave the descriptor quiet).
guint attach_x11_source(X11Windows& x11) {
  struct Source {
    GSource base;
    X11Windows* x11;
    gpointer tag;
  };
  static GSourceFuncs funcs = {[](GSource* s, gint* timeout) -> gboolean {
                                 *timeout = -1;
                                 return reinterpret_cast<Source*>(s)->x11->queued();
                               },
                               [](GSource* s) -> gboolean {
                                 auto* source = reinterpret_cast<Source*>(s);
                                 return (g_source_query_unix_fd(s, source->tag) & G_IO_IN) != 0 ||
                                        source->x11->queued();
                               },
                               [](GSource* s, GSourceFunc, gpointer) -> gboolean {
                                 reinterpret_cast<Source*>(s)->x11->dispatch();
                                 return G_SOURCE_CONTINUE;
                               },
                               nullptr,
                               nullptr,
                               nullptr};
  GSource* s = g_source_new(&funcs, sizeof(Source));
  auto* source = reinterpret_cast<Source*>(s);
  source->x11 = &x11;
  source->tag = g_source_add_unix_fd(s, x11.fd(), G_IO_IN);
  const guint id = g_source_attach(s, nullptr);
  g_source_unref(s);
  return id;
}

// A request made by script (the browser files fetch() under either name).
bool is_fetch(const std::string& resource_type) {
  return resource_type == "Fetch" || resource_type == "XHR";
}

class ChromiumShell;

struct ContextInfo {
  std::string frame_id;
  std::string world;  // "" for the page's own world
};

class ChromiumWindow : public WebviewWindow, public std::enable_shared_from_this<ChromiumWindow> {
 public:
  ChromiumWindow(ChromiumShell* shell, WindowConfig config)
      : shell_(shell), config_(std::move(config)) {
    hidden_ = !config_.visible;
    shown_title_ = config_.title;
  }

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

  // Binds the window to its page target and sets the page up before it runs.
  std::expected<void, std::string> attach(const std::string& target_id,
                                          const std::string& session_id,
                                          const std::string& nonce_title, bool app_window);
  void detach() {
    session_id_.clear();
    target_id_.clear();
    xid_ = 0;
    contexts_.clear();
  }
  void on_event(const std::string& method, const Json& params);
  void on_x11(XWindowChange change);
  void on_title_changed(const std::string& title);
  void raise(WindowEvent& event) {
    if (handler_) fatal_on_exception([&] { handler_(event); });
  }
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
  // Takes `base64` (an answer's bytes) to keep for the top-level document to fetch once; the
  // address to fetch, or nothing (and `base64` untouched) when the document has no http(s)
  // origin to serve it under.
  std::optional<std::string> keep_bytes(std::string& base64);
  void forget_bytes(const std::string& token) {
    auto it = waiting_bytes_.find(token);
    if (it == waiting_bytes_.end()) return;
    waiting_size_ -= it->second.size();
    waiting_bytes_.erase(it);
    std::erase(waiting_order_, token);
  }
  // Looks for the window's X window; true when done looking (found, or given up on).
  bool find_x_window();

 private:
  template <class F>
  auto on_main(F&& f) -> decltype(f());
  void set_browser_state(const char* state);
  void grant_permissions(const std::string& url);
  void arm_guard(bool on);
  void on_dialog(const Json& params);
  void on_request_paused(const Json& params);
  void on_binding_called(const Json& params);

  ChromiumShell* shell_;
  WindowConfig config_;
  // Main thread only:
  std::string target_id_, session_id_;
  std::int64_t browser_window_id_ = -1;
  XWindowId xid_ = 0;
  std::string nonce_title_;  // while the X window is looked for
  std::string nonce_;        // names the window's first page
  bool navigated_ = false;   // the page's own address was asked for
  Clock::time_point attached_at_{};
  std::string committed_url_;
  bool error_page_ = false;
  bool hidden_ = false;
  bool focused_ = false;
  bool attention_ = false;      // the window asks for attention until it has the focus
  bool keep_on_close_ = false;  // a close was turned down once: a destroyed window comes back
  std::string shown_title_;
  std::map<std::int64_t, ContextInfo> contexts_;
  Clock::time_point navigation_started_{};
  std::set<std::string> granted_origins_;
  std::vector<std::string> allowed_permissions_;
  std::vector<unsigned long> icon_;
  std::function<void(WindowEvent&)> handler_;
  // Byte answers not yet fetched, by token, oldest first; only for the current top-level
  // document.
  std::map<std::string, std::string> waiting_bytes_;
  std::deque<std::string> waiting_order_;
  std::size_t waiting_size_ = 0;
};

class ChromiumTray : public TrayIcon {
 public:
  ChromiumTray(std::string id, std::unique_ptr<gtk::SniTray> tray)
      : id_(std::move(id)), tray_(std::move(tray)) {}
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
  std::unique_ptr<gtk::SniTray> tray_;
};

class ChromiumShell : public Shell {
 public:
  ChromiumShell(std::vector<std::string> args, std::string browser, ShellBuilder builder,
                ShellContext context)
      : args_(std::move(args)),
        browser_(std::move(browser)),
        builder_(std::move(builder)),
        context_(std::move(context)),
        main_thread_(std::this_thread::get_id()),
        autostart_(gtk::AutostartSettings{context_.app_id, context_.product_name,
                                          builder_.autostart_args}) {}

  std::shared_ptr<WebviewWindow> get_webview_window(std::string_view label) override {
    std::lock_guard g(windows_lock_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::expected<std::shared_ptr<WebviewWindow>, std::string> webview_window_build(
      WindowConfig config) override {
    return call_on_main([this, config = std::move(config)]() mutable
                        -> std::expected<std::shared_ptr<WebviewWindow>, std::string> {
      {
        std::lock_guard g(windows_lock_);
        if (windows_.contains(config.label)) {
          return std::unexpected("a webview with label `" + config.label + "` already exists");
        }
      }
      auto window = std::make_shared<ChromiumWindow>(this, std::move(config));
      if (auto opened = open_window(*window); !opened) return std::unexpected(opened.error());
      std::lock_guard g(windows_lock_);
      windows_[window->label()] = window;
      return window;
    });
  }

  std::expected<std::shared_ptr<TrayIcon>, std::string> tray_build(
      platform::TrayConfig config) override {
    return call_on_main([this, config = std::move(config)]() mutable
                        -> std::expected<std::shared_ptr<TrayIcon>, std::string> {
      gtk::TrayConfig sni;
      sni.id = config.id;
      if (config.icon)
        sni.icon = gtk::TrayIconImage{config.icon->width, config.icon->height, config.icon->rgba};
      sni.tooltip = config.tooltip;
      for (const platform::MenuItem& item : config.menu)
        sni.menu.push_back({item.id, item.text, item.enabled});
      sni.show_menu_on_left_click = config.show_menu_on_left_click;
      sni.on_icon_event = [on_icon = config.on_icon_event](const gtk::TrayIconEvent& e) {
        if (!on_icon) return;
        platform::TrayIconEvent event;
        event.kind = TrayEventKind::kClick;
        event.button = e.button == gtk::TrayMouseButton::kLeft    ? MouseButton::kLeft
                       : e.button == gtk::TrayMouseButton::kRight ? MouseButton::kRight
                                                                  : MouseButton::kMiddle;
        event.state =
            e.button_state == gtk::TrayButtonState::kUp ? ButtonState::kUp : ButtonState::kDown;
        event.id = e.icon_id;
        event.x = e.x;
        event.y = e.y;
        fatal_on_exception([&] { on_icon(event); });
      };
      sni.on_menu_event = [on_menu = config.on_menu_event](const std::string& id) {
        if (on_menu) fatal_on_exception([&] { on_menu(id); });
      };
      auto tray = gtk::SniTray::create(std::move(sni), session_bus());
      if (!tray) return std::unexpected(tray.error());
      auto icon = std::make_shared<ChromiumTray>(config.id, std::move(*tray));
      trays_.push_back(icon);
      return icon;
    });
  }

  std::expected<void, std::string> notification_show(std::string title, std::string body) override {
    run_on_main_thread([this, title = std::move(title), body = std::move(body)] {
      if (!notifier_) {
        std::optional<gtk::RgbaImage> icon;
        if (const auto& i = context_.default_icon)
          icon = gtk::RgbaImage{i->width, i->height, i->rgba};
        notifier_ = std::make_unique<gtk::FdoNotifier>(
            session_bus(), gtk::NotifierIdentity{context_.app_id, icon});
      }
      notifier_->notification_show(title, body);
    });
    return {};
  }
  std::expected<bool, std::string> autostart_is_enabled() override {
    return autostart_.is_enabled();
  }
  std::expected<void, std::string> autostart_enable() override { return autostart_.enable(); }
  std::expected<void, std::string> autostart_disable() override { return autostart_.disable(); }
  std::expected<void, std::string> open_with_system(std::string url) override {
    return call_on_main([&url] { return gtk::open_with_system(url); });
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
  static void post(std::function<void()> task) { gtk::invoke_on_main_context(std::move(task)); }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  const std::vector<std::string>& args() const override { return args_; }
  const std::string& package_version() const override { return context_.package_version; }

  template <class F>
  auto call_on_main(F&& f) -> decltype(f()) {
    return gtk::call_on_main(*this, std::forward<F>(f));
  }

  bool claim_single_instance(bool& handed_over, std::string& error);
  int run();
  const std::shared_ptr<gtk::SessionBus>& session_bus() {
    if (!session_bus_) session_bus_ = std::make_shared<gtk::SessionBus>();
    return session_bus_;
  }

  // ---- used by windows, main thread ----
  DevtoolsPipe* pipe() { return pipe_.get(); }
  X11Windows* x11() { return x11_.get(); }
  const ShellContext& context() const { return context_; }
  std::vector<std::string> page_scripts() const;
  // A message of the page API's transport, from the execution context `context_id` of `window`.
  void handle_page_call(ChromiumWindow& window, std::int64_t context_id, CallerIdentity caller,
                        const std::string& payload);
  // Main thread, once the shell is shared (the channel keeps a reference to it).
  void open_page_channel() {
    auto handler = builder_.command_handler;
    channel_ = std::make_unique<PageChannel>(
        *this, context_.access_check,
        [handler](PageCall call) {
          return handler && fatal_on_exception([&] { return handler(std::move(call)); });
        },
        context_.asset_paths);
  }
  void close_target(const std::string& target_id) {
    if (pipe_) pipe_->send("Target.closeTarget", {{"targetId", target_id}});
  }

 private:
  std::expected<void, std::string> open_window(ChromiumWindow& window);
  struct Attached {
    std::string session_id, url, opener_id, type;
  };
  // Waits (main thread) for the auto-attach of the target `target_id`, or of a target whose URL
  // holds `url_part`.
  std::optional<std::pair<std::string, Attached>> wait_attached(const std::string& target_id,
                                                                const std::string& url_part);
  void on_browser_event(const Json& message);
  void on_browser_closed();
  void on_x11(XWindowChange change, XWindowId window);
  std::shared_ptr<ChromiumWindow> window_of_session(const std::string& session_id);
  std::shared_ptr<ChromiumWindow> window_of_target(const std::string& target_id);
  void on_window_gone(const std::shared_ptr<ChromiumWindow>& window);
  bool ask_to_keep(ChromiumWindow& window);
  void relaunch();

  std::vector<std::string> args_;
  std::string browser_;
  ShellBuilder builder_;
  ShellContext context_;
  std::thread::id main_thread_;
  gtk::XdgAutostart autostart_;
  std::unique_ptr<gtk::SingleInstance> single_instance_;
  std::shared_ptr<gtk::SessionBus> session_bus_;  // main thread
  std::unique_ptr<PageChannel> channel_;          // main thread; set before any window exists
  std::unique_ptr<gtk::FdoNotifier> notifier_;
  std::vector<std::shared_ptr<ChromiumTray>> trays_;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> exit_code_{0};

  // Main thread:
  std::unique_ptr<DevtoolsPipe> pipe_;
  std::unique_ptr<X11Windows> x11_;
  guint x11_source_ = 0;
  std::shared_ptr<std::atomic<int>> generation_ = std::make_shared<std::atomic<int>>(0);

  // Auto-attached targets not yet handled on the main thread, by target id. Filled by the
  // reader thread, so a window being built can claim its target before the event is handled.
  std::mutex attached_lock_;  // Guards attached_.
  std::condition_variable attached_changed_;
  std::map<std::string, Attached> attached_;

  mutable std::mutex windows_lock_;  // Guards windows_.
  std::map<std::string, std::shared_ptr<ChromiumWindow>, std::less<>> windows_;
};

// ---- window ---------------------------------------------------------------------------------

template <class F>
auto ChromiumWindow::on_main(F&& f) -> decltype(f()) {
  return shell_->call_on_main(std::forward<F>(f));
}

#define QL_REQUIRE_ALIVE() \
  if (!alive()) return std::unexpected(std::string("window is gone"))

std::expected<void, std::string> ChromiumWindow::attach(const std::string& target_id,
                                                        const std::string& session_id,
                                                        const std::string& nonce_title,
                                                        bool app_window) {
  target_id_ = target_id;
  session_id_ = session_id;
  attached_at_ = Clock::now();
  DevtoolsPipe& pipe = *shell_->pipe();
  const std::string& s = session_id_;
  pipe.send("Page.enable", Json::object(), s);
  pipe.send("Runtime.enable", Json::object(), s);
  pipe.send("Runtime.addBinding", {{"name", kBindingName}}, s);
  pipe.send("Page.addScriptToEvaluateOnNewDocument", {{"source", kNewWindowScript}}, s);
  // The guard also goes into the first page, which is already there.
  pipe.send("Page.addScriptToEvaluateOnNewDocument",
            {{"source", kCloseGuard}, {"worldName", kGuardWorld}, {"runImmediately", true}}, s);
  if (config_.on_document_title) {
    pipe.send("Runtime.addBinding",
              {{"name", kTitleBinding}, {"executionContextName", kGuardWorld}}, s);
    pipe.send("Page.addScriptToEvaluateOnNewDocument",
              {{"source", kTitleWatch}, {"worldName", kGuardWorld}, {"runImmediately", true}}, s);
  }
  // The page API goes into top-level documents only, as the other engine does it.
  std::string scripts = "if (window.top === window) {\n";
  for (const std::string& script : shell_->page_scripts()) scripts += script;
  scripts += "}\n";
  // Everything above is in place before the page's own address loads: the browser answers a
  // session's commands in order.
  if (auto added = pipe.call("Page.addScriptToEvaluateOnNewDocument", {{"source", scripts}}, s);
      !added) {
    return std::unexpected("page scripts: " + added.error());
  }
  if (config_.user_agent)
    pipe.send("Emulation.setUserAgentOverride", {{"userAgent", *config_.user_agent}}, s);
  Json patterns = Json::array(
      {{{"urlPattern", "*" + std::string(kBytesPath) + "*"}, {"requestStage", "Request"}}});
  if (config_.on_navigation)
    patterns.push_back({{"resourceType", "Document"}, {"requestStage", "Request"}});
  pipe.send("Fetch.enable", {{"patterns", patterns}}, s);
  if (config_.on_permission_request) {
    for (int k = 0; k <= static_cast<int>(PermissionKind::kOther); ++k) {
      const auto kind = static_cast<PermissionKind>(k);
      if (config_.on_permission_request(kind) != PermissionAnswer::kAllow) continue;
      for (std::string& p : browser_permissions(kind)) allowed_permissions_.push_back(std::move(p));
    }
  }

  auto window = pipe.call("Browser.getWindowForTarget", {{"targetId", target_id_}});
  if (!window) return std::unexpected("browser window: " + window.error());
  browser_window_id_ = (*window)["windowId"].get<std::int64_t>();
  if (hidden_) set_browser_state("minimized");
  Json bounds{{"width", static_cast<int>(config_.inner_width)},
              {"height", static_cast<int>(config_.inner_height)}};
  if (!hidden_)
    pipe.send("Browser.setWindowBounds", {{"windowId", browser_window_id_}, {"bounds", bounds}});

  pipe.send("Runtime.runIfWaitingForDebugger", Json::object(), s);
  // The first page's title names the X window. An app window's class keeps the name, so its page
  // loads at once; a tabbed window loads its page once the window is found (or given up on), so
  // the title cannot change before.
  nonce_title_ = nonce_title;
  nonce_ = nonce_title;
  if (app_window) navigate_now(config_.url);
  navigated_ = app_window;
  if (!find_x_window()) {
    auto* weak = new std::weak_ptr<ChromiumWindow>(weak_from_this());
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kXWindowPollMs,
        [](gpointer data) -> gboolean {
          auto self = static_cast<std::weak_ptr<ChromiumWindow>*>(data)->lock();
          return self && !self->find_x_window() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<ChromiumWindow>*>(data); });
  }
  return {};
}

bool ChromiumWindow::find_x_window() {
  if (!alive() || nonce_title_.empty()) return true;
  X11Windows* x = shell_->x11();
  if (x != nullptr) xid_ = x->find(shell_->pipe()->pid(), nonce_title_);
  if (xid_ == 0 && x != nullptr && Clock::now() - attached_at_ < kXWindowTimeout) return false;
  nonce_title_.clear();
  if (xid_ != 0) {
    x->watch(xid_);
    if (hidden_ && !x->is_held(xid_)) {
      // A minimise asked for before the window manager took the window may have been lost.
      set_browser_state("minimized");
      x->minimize(xid_);
      x->set_state(xid_, X11Windows::State::kSkipTaskbar, true);
      x->set_state(xid_, X11Windows::State::kSkipPager, true);
    }
    x->set_title(xid_, shown_title_);
    if (const auto& icon = shell_->context().default_icon) {
      icon_ = x->icon_cardinals(icon->width, icon->height, icon->rgba);
      x->set_icon(xid_, icon->width, icon->height, icon->rgba);
    }
    if (config_.min_inner_size) {
      x->set_min_size(xid_, static_cast<int>(config_.min_inner_size->first),
                      static_cast<int>(config_.min_inner_size->second));
    }
    focused_ = x->active_window() == xid_;
  }
  if (!navigated_) navigate_now(config_.url);
  navigated_ = true;
  return true;
}

void ChromiumWindow::navigate_now(const std::string& url) {
  if (!alive()) return;
  // A hidden window's guard is off, so the navigation raises no dialog (which would bring the
  // window forward); a shown window's dialog is answered as this navigation's.
  navigation_started_ = Clock::now();
  shell_->pipe()->send("Page.navigate", {{"url", url}}, session_id_);
}

void ChromiumWindow::set_browser_state(const char* state) {
  if (browser_window_id_ < 0) return;
  shell_->pipe()->send("Browser.setWindowBounds",
                       {{"windowId", browser_window_id_}, {"bounds", {{"windowState", state}}}});
}

void ChromiumWindow::arm_guard(bool on) {
  // Evaluated as a user gesture: sticky activation lets the guard raise its dialog and lets the
  // page play sound.
  for (const auto& [id, info] : contexts_) {
    if (info.frame_id == target_id_ && info.world == kGuardWorld) {
      shell_->pipe()->send("Runtime.evaluate",
                           {{"expression", on ? "__qlGuard(true)" : "__qlGuard(false)"},
                            {"contextId", id},
                            {"userGesture", true}},
                           session_id_);
    }
  }
}

void ChromiumWindow::grant_permissions(const std::string& url) {
  if (allowed_permissions_.empty()) return;
  auto origin = origin_of(url);
  if (!origin || !granted_origins_.insert(*origin).second) return;
  shell_->pipe()->send("Browser.grantPermissions",
                       {{"origin", *origin}, {"permissions", allowed_permissions_}});
}

void ChromiumWindow::on_event(const std::string& method, const Json& params) {
  if (method == "Runtime.executionContextCreated") {
    const Json& c = params["context"];
    const Json& aux = c.value("auxData", Json::object());
    ContextInfo info{
        aux.value("frameId", std::string()),
        aux.value("type", std::string()) == "isolated" ? c.value("name", std::string()) : ""};
    const bool guard = info.frame_id == target_id_ && info.world == kGuardWorld;
    contexts_[c["id"].get<std::int64_t>()] = std::move(info);
    if (guard) arm_guard(!hidden_);
  } else if (method == "Runtime.executionContextDestroyed") {
    contexts_.erase(params.value("executionContextId", std::int64_t{-1}));
  } else if (method == "Runtime.executionContextsCleared") {
    contexts_.clear();
  } else if (method == "Runtime.bindingCalled") {
    on_binding_called(params);
  } else if (method == "Page.frameNavigated") {
    const Json& frame = params["frame"];
    if (frame.contains("parentId")) return;
    navigation_started_ = {};  // committed: a later dialog is no longer this navigation's
    committed_url_ = frame.value("url", std::string());
    waiting_bytes_.clear();
    waiting_order_.clear();
    waiting_size_ = 0;
    error_page_ = frame.contains("unreachableUrl");
    grant_permissions(committed_url_);
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", std::string()) == target_id_)
      committed_url_ = params.value("url", std::string());
  } else if (method == "Page.frameStartedNavigating" || method == "Page.frameRequestedNavigation") {
    if (params.value("frameId", std::string()) == target_id_) navigation_started_ = Clock::now();
  } else if (method == "Page.frameStoppedLoading") {
    if (params.value("frameId", std::string()) == target_id_) navigation_started_ = {};
  } else if (method == "Page.javascriptDialogOpening") {
    on_dialog(params);
  } else if (method == "Page.windowOpen") {
    auto url = common::url_parse(params.value("url", std::string()));
    if (url && config_.on_new_window)
      fatal_on_exception([&] { config_.on_new_window(*url, NavigationFacts{}); });
  } else if (method == "Fetch.requestPaused") {
    on_request_paused(params);
  }
}

void ChromiumWindow::on_dialog(const Json& params) {
  if (params.value("type", std::string()) != "beforeunload") return;  // the browser shows others
  bool stay = false;
  const bool navigating = Clock::now() - navigation_started_ <= kNavigationDialogWindow;
  navigation_started_ = {};  // each navigation raises at most one such dialog
  if (!navigating) {
    // Nothing navigates: the window is being closed.
    bool prevented = false;
    WindowEvent event{WindowEventKind::kCloseRequested, false, [&prevented] { prevented = true; }};
    raise(event);
    stay = prevented;
    if (prevented) keep_on_close_ = true;
  }
  shell_->pipe()->send("Page.handleJavaScriptDialog", {{"accept", !stay}}, session_id_);
}

std::optional<std::string> ChromiumWindow::keep_bytes(std::string& base64) {
  auto origin = origin_of(committed_url_);
  if (!origin) return std::nullopt;
  while (!waiting_order_.empty() && waiting_size_ + base64.size() > kMaxWaitingBytes) {
    forget_bytes(std::string(waiting_order_.front()));  // a copy: the entry goes
  }
  // From the kernel's generator: an answer's address must not follow from the ones a page saw.
  auto made = common::random_hex(16);
  if (!made) return std::nullopt;
  std::string token = std::move(*made);
  waiting_size_ += base64.size();
  waiting_bytes_[token] = std::move(base64);
  waiting_order_.push_back(token);
  return *origin + std::string(kBytesPath) + token;
}

void ChromiumWindow::on_request_paused(const Json& params) {
  const std::string id = params.value("requestId", std::string());
  const std::string url = params["request"].value("url", std::string());
  if (auto parsed = common::url_parse(url); parsed && parsed->path.starts_with(kBytesPath)) {
    // An answer's bytes: only for a fetch of the top-level document, once, at the address of
    // the document's origin that the answer named.
    const std::string token = parsed->path.substr(kBytesPath.size());
    auto it = waiting_bytes_.find(token);
    const bool ours =
        it != waiting_bytes_.end() && params.value("frameId", std::string()) == target_id_ &&
        is_fetch(params.value("resourceType", std::string())) &&
        origin_of(url) == origin_of(committed_url_) && !parsed->query && !parsed->fragment;
    if (!ours) {
      shell_->pipe()->send("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 404}},
                           session_id_);
      return;
    }
    const Json headers =
        Json::array({{{"name", "Content-Type"}, {"value", "application/octet-stream"}},
                     {{"name", "Cache-Control"}, {"value", "no-store"}}});
    shell_->pipe()->send("Fetch.fulfillRequest",
                         {{"requestId", id},
                          {"responseCode", 200},
                          {"responseHeaders", headers},
                          {"body", it->second}},
                         session_id_);
    forget_bytes(token);
    return;
  }
  bool allow = true;
  if (params.value("frameId", std::string()) == target_id_ && config_.on_navigation) {
    auto parsed = common::url_parse(url);
    allow = parsed &&
            fatal_on_exception([&] { return config_.on_navigation(*parsed, NavigationFacts{}); });
  }
  if (allow) {
    grant_permissions(url);
    shell_->pipe()->send("Fetch.continueRequest", {{"requestId", id}}, session_id_);
  } else {
    // "No content" keeps the current document; a failed request would replace it with an
    // error page.
    shell_->pipe()->send("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", 204}},
                         session_id_);
  }
}

void ChromiumWindow::on_binding_called(const Json& params) {
  const std::string name = params.value("name", std::string());
  const std::int64_t context_id = params.value("executionContextId", std::int64_t{-1});
  auto it = contexts_.find(context_id);
  if (it == contexts_.end()) return;
  if (name == kTitleBinding) {
    if (it->second.frame_id == target_id_ && it->second.world == kGuardWorld) {
      on_title_changed(params.value("payload", std::string()));
    }
    return;
  }
  if (name != kBindingName || !it->second.world.empty()) return;
  const bool top_level = it->second.frame_id == target_id_;
  Json open = Json::parse(params.value("payload", std::string()), nullptr, false);
  if (open.is_array() && open.size() == 2 && open[0] == "open" && open[1].is_string()) {
    // Any frame of the window may ask for a new window; the window's policy decides.
    auto url = common::url_parse(open[1].get<std::string>());
    if (url && config_.on_new_window)
      fatal_on_exception([&] { config_.on_new_window(*url, NavigationFacts{}); });
    return;
  }
  // The browser says which document called: its frame and so whether it is the top-level one,
  // and the address that committed in it.
  CallerIdentity caller{config_.label, top_level, committed_url_, error_page_};
  shell_->handle_page_call(*this, context_id, std::move(caller),
                           params.value("payload", std::string()));
}

void ChromiumWindow::on_title_changed(const std::string& title) {
  if (config_.on_document_title) fatal_on_exception([&] { config_.on_document_title(title); });
}

void ChromiumWindow::on_x11(XWindowChange change) {
  X11Windows* x = shell_->x11();
  if (x == nullptr || xid_ == 0) return;
  switch (change) {
    case XWindowChange::kActiveWindow: {
      const bool focused = x->active_window() == xid_;
      if (focused == focused_) return;
      focused_ = focused;
      if (focused && attention_) {
        attention_ = false;
        x->set_state(xid_, X11Windows::State::kDemandsAttention, false);
      }
      WindowEvent event{WindowEventKind::kFocusChanged, focused, {}};
      raise(event);
      return;
    }
    case XWindowChange::kResized:
    case XWindowChange::kStateChanged: {
      WindowEvent event{WindowEventKind::kResized, false, {}};
      raise(event);
      return;
    }
    case XWindowChange::kTitle:
      // The browser writes the document title; the window keeps the program's.
      if (x->title(xid_) != shown_title_) x->set_title(xid_, shown_title_);
      return;
    case XWindowChange::kIcon:
      if (!icon_.empty() && !x->icon_is(xid_, icon_)) {
        const auto& icon = shell_->context().default_icon;
        if (icon) x->set_icon(xid_, icon->width, icon->height, icon->rgba);
      }
      return;
    case XWindowChange::kGone:
      xid_ = 0;
      return;
  }
}

std::expected<void, std::string> ChromiumWindow::webview_eval(std::string script) {
  shell_->run_on_main_thread([self = shared_from_this(), script = std::move(script)] {
    if (!self->alive()) return;
    self->shell_->pipe()->send("Runtime.evaluate", {{"expression", script}}, self->session_id_);
  });
  return {};
}

std::expected<void, std::string> ChromiumWindow::webview_navigate(const common::Url& url) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    navigate_now(url.href);
    return {};
  });
}

std::expected<std::string, std::string> ChromiumWindow::webview_current_url() {
  return on_main([&]() -> std::expected<std::string, std::string> {
    QL_REQUIRE_ALIVE();
    return committed_url_;
  });
}

std::expected<bool, std::string> ChromiumWindow::window_is_visible() {
  return on_main([&]() -> std::expected<bool, std::string> {
    QL_REQUIRE_ALIVE();
    return !hidden_;
  });
}

std::expected<bool, std::string> ChromiumWindow::window_is_minimized() {
  return on_main([&]() -> std::expected<bool, std::string> {
    QL_REQUIRE_ALIVE();
    if (hidden_) return false;  // hidden, not minimised by the user
    X11Windows* x = shell_->x11();
    return x != nullptr && xid_ != 0 && x->is_minimized(xid_);
  });
}

std::expected<bool, std::string> ChromiumWindow::window_is_focused() {
  return on_main([&]() -> std::expected<bool, std::string> {
    QL_REQUIRE_ALIVE();
    X11Windows* x = shell_->x11();
    return x != nullptr && xid_ != 0 && x->active_window() == xid_;
  });
}

std::expected<void, std::string> ChromiumWindow::window_unminimize() {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    if (!hidden_) set_browser_state("normal");
    return {};
  });
}

std::expected<void, std::string> ChromiumWindow::window_show() {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    if (!hidden_) return {};
    hidden_ = false;
    if (X11Windows* x = shell_->x11(); x && xid_) {
      x->release(xid_);
      x->set_state(xid_, X11Windows::State::kSkipTaskbar, false);
      x->set_state(xid_, X11Windows::State::kSkipPager, false);
    }
    set_browser_state("normal");
    arm_guard(true);
    return {};
  });
}

std::expected<void, std::string> ChromiumWindow::window_hide() {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    // The browser cannot unmap its window: a hidden window is minimised and kept off the
    // taskbar and pager. The page sees itself hidden and, with the window's arguments, keeps
    // its timers running.
    hidden_ = true;
    arm_guard(false);
    if (X11Windows* x = shell_->x11(); x && xid_) {
      x->set_state(xid_, X11Windows::State::kSkipTaskbar, true);
      x->set_state(xid_, X11Windows::State::kSkipPager, true);
    }
    set_browser_state("minimized");
    return {};
  });
}

std::expected<void, std::string> ChromiumWindow::window_set_focus() {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    shell_->pipe()->send("Target.activateTarget", {{"targetId", target_id_}});
    if (X11Windows* x = shell_->x11(); x && xid_ && !hidden_) x->activate(xid_);
    return {};
  });
}

std::expected<void, std::string> ChromiumWindow::window_set_title(std::string title) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    shown_title_ = title;
    if (X11Windows* x = shell_->x11(); x && xid_) x->set_title(xid_, shown_title_);
    return {};
  });
}

std::expected<void, std::string> ChromiumWindow::window_set_always_on_top(bool on_top) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    X11Windows* x = shell_->x11();
    if (x == nullptr || xid_ == 0) return std::unexpected(std::string("no X window"));
    x->set_state(xid_, X11Windows::State::kAbove, on_top);
    return {};
  });
}

std::expected<void, std::string> ChromiumWindow::window_request_attention(AttentionKind) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    X11Windows* x = shell_->x11();
    if (x == nullptr || xid_ == 0) return std::unexpected(std::string("no X window"));
    // The hint stands until the window next has the focus; a window that has it already is
    // not asked to draw the eye.
    if (x->active_window() == xid_) return {};
    x->set_state(xid_, X11Windows::State::kDemandsAttention, true);
    attention_ = true;
    return {};
  });
}

void ChromiumWindow::window_on_event(std::function<void(WindowEvent&)> handler) {
  shell_->run_on_main_thread([self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->handler_ = std::move(handler);
  });
}

// ---- shell ----------------------------------------------------------------------------------

std::vector<std::string> ChromiumShell::page_scripts() const {
  std::string transport(kTransport);
  const std::string_view mark = "@@MAX_BYTES@@";
  transport.replace(transport.find(mark), mark.size(), std::to_string(kMaxPageArgsBytes));
  return instantiate_page_scripts(context_.page_scripts, transport);
}

void ChromiumShell::handle_page_call(ChromiumWindow& window, std::int64_t context_id,
                                     CallerIdentity caller, const std::string& payload) {
  // [id, command, raw], a line break, the payload: anything else did not come from the transport.
  const std::size_t split = payload.find('\n');
  if (split == std::string::npos) return;
  Json header = Json::parse(std::string_view(payload).substr(0, split), nullptr, false);
  if (!header.is_array() || header.size() != 3 || !header[0].is_number_integer() ||
      !header[1].is_string() || !header[2].is_number_integer()) {
    return;
  }
  const std::int64_t id = header[0].get<std::int64_t>();
  const std::string& command = header[1].get_ref<const std::string&>();
  const std::string_view text = std::string_view(payload).substr(split + 1);

  std::weak_ptr<ChromiumWindow> weak = window.shared_from_this();
  const std::string session = window.session();
  auto sink = [this, weak, session, context_id, id](EncodedReply reply) {
    const bool bytes = reply.kind == EncodedReply::Kind::kBytes;
    // Encoded where the answer is made, off the main thread when it is made there.
    std::string value = bytes ? base64(reply.bytes.flatten()) : std::move(reply.text);
    const int kind = static_cast<int>(reply.kind);
    run_on_main_thread([this, weak, session, context_id, id, bytes, kind,
                        value = std::move(value)]() mutable {
      auto w = weak.lock();
      if (!w || w->session() != session || !pipe_) return;
      std::string script = "window.__qlReply&&__qlReply(" + std::to_string(id) + ",";
      if (auto address = bytes ? w->keep_bytes(value) : std::nullopt) {
        script += std::to_string(kFetchReply) + "," + common::json_quote(*address) + ")";
      } else {
        script += std::to_string(kind) + "," + common::json_quote(value) + ")";
      }
      pipe_->send("Runtime.evaluate", {{"expression", script}, {"contextId", context_id}}, session);
    });
  };
  if (header[2].get<std::int64_t>() != 0) {
    gsize size = 0;
    guchar* decoded = g_base64_decode(std::string(text).c_str(), &size);
    const Bytes bytes(decoded, decoded + size);
    g_free(decoded);
    channel_->receive(std::move(caller), PageRequest(command, bytes), sink);
  } else {
    channel_->receive(std::move(caller), PageRequest(command, text), sink);
  }
}

std::optional<std::pair<std::string, ChromiumShell::Attached>> ChromiumShell::wait_attached(
    const std::string& target_id, const std::string& url_part) {
  std::unique_lock g(attached_lock_);
  std::optional<std::pair<std::string, Attached>> found;
  attached_changed_.wait_for(g, kAttachTimeout, [&] {
    for (auto& [id, a] : attached_) {
      if ((!target_id.empty() && id == target_id) ||
          (!url_part.empty() && a.url.find(url_part) != std::string::npos)) {
        found = std::pair{id, a};
        return true;
      }
    }
    return false;
  });
  return found;
}

std::expected<void, std::string> ChromiumShell::open_window(ChromiumWindow& window) {
  const WindowConfig& config = window.config();
  // The first page names the window: its title finds the X window, its URL the page target.
  auto random = common::random_hex(8);
  if (!random) return std::unexpected("no random numbers for the window's name: " + random.error());
  const std::string nonce = "ql-window-" + *random;
  std::string page = "<title>" + nonce + "</title>";
  if (config.background)
    page += "<style>html{background:" + colour_hex(*config.background) + "}</style>";
  const std::string first_url = "data:text/html," + percent_encoded(page);
  std::string target_id;
  if (!pipe_) {
    auto profile = private_profile_dir(context_.app_id);
    if (!profile) return std::unexpected("browser profile: " + profile.error());
    BrowserOptions options;
    options.user_data_dir = *profile;
    options.first_url = first_url;
    options.extra_args = config.browser_args;
    options.running_as_root = ::geteuid() == 0;
    options.window_width = static_cast<int>(config.inner_width);
    options.window_height = static_cast<int>(config.inner_height);
    std::weak_ptr<Shell> weak = weak_from_this();
    const int generation = ++*generation_;
    auto pipe = DevtoolsPipe::launch(
        // The browser keeps off the session bus: the program's own services use it, and the
        // browser must not end or stall when the bus goes away.
        BrowserLaunch{browser_, browser_args(options), {"DBUS_SESSION_BUS_ADDRESS=disabled:"}},
        [this, weak, generation](const Json& message) {
          if (message.value("method", std::string()) == "Target.attachedToTarget") {
            const Json& p = message["params"];
            const Json& info = p["targetInfo"];
            std::lock_guard g(attached_lock_);
            attached_[info.value("targetId", std::string())] =
                Attached{p.value("sessionId", std::string()), info.value("url", std::string()),
                         info.value("openerId", std::string()), info.value("type", std::string())};
            attached_changed_.notify_all();
          }
          post([weak, generation, message] {
            auto self = std::static_pointer_cast<ChromiumShell>(weak.lock());
            if (self && *self->generation_ == generation) self->on_browser_event(message);
          });
        },
        [weak, generation] {
          post([weak, generation] {
            auto self = std::static_pointer_cast<ChromiumShell>(weak.lock());
            if (self && *self->generation_ == generation) self->on_browser_closed();
          });
        });
    if (!pipe) return std::unexpected("browser: " + pipe.error());
    pipe_ = std::move(*pipe);
    if (!x11_) {
      x11_ = X11Windows::open([this](XWindowChange change, XWindowId w) { on_x11(change, w); });
      if (x11_) {
        x11_source_ = attach_x11_source(*x11_);
      }
    }
    // A window that starts hidden never reaches the screen: the browser maps its app window
    // at once, and a minimise only lands after the window manager has shown it. The browser
    // takes far longer to make its first window than this takes.
    if (x11_ && !config.visible) x11_->hold_next_window(pipe_->pid());
    auto attached =
        pipe_->call("Target.setAutoAttach",
                    {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
                    kAttachTimeout);
    if (!attached) return std::unexpected("browser: " + attached.error());
    pipe_->send("Target.setDiscoverTargets", {{"discover", true}});
  } else {
    auto created =
        pipe_->call("Target.createTarget", {{"url", first_url},
                                            {"newWindow", true},
                                            {"width", static_cast<int>(config.inner_width)},
                                            {"height", static_cast<int>(config.inner_height)}});
    if (!created) return std::unexpected("new window: " + created.error());
    target_id = (*created)["targetId"].get<std::string>();
  }
  auto found = wait_attached(target_id, target_id.empty() ? nonce : std::string());
  if (!found) return std::unexpected(std::string("the browser opened no window"));
  {
    std::lock_guard g(attached_lock_);
    attached_.erase(found->first);
  }
  return window.attach(found->first, found->second.session_id, nonce,
                       /*app_window=*/target_id.empty());
}

std::shared_ptr<ChromiumWindow> ChromiumShell::window_of_session(const std::string& session_id) {
  if (session_id.empty()) return nullptr;
  std::lock_guard g(windows_lock_);
  for (auto& [label, w] : windows_) {
    if (w->session() == session_id) return w;
  }
  return nullptr;
}

std::shared_ptr<ChromiumWindow> ChromiumShell::window_of_target(const std::string& target_id) {
  std::lock_guard g(windows_lock_);
  for (auto& [label, w] : windows_) {
    if (w->target() == target_id) return w;
  }
  return nullptr;
}

void ChromiumShell::on_browser_event(const Json& message) {
  const std::string method = message.value("method", std::string());
  const Json& params = message.contains("params") ? message["params"] : Json::object();
  const std::string session = message.value("sessionId", std::string());
  if (auto window = window_of_session(session)) {
    window->on_event(method, params);
    return;
  }
  if (method == "Target.attachedToTarget") {
    const Json& info = params["targetInfo"];
    const std::string target = info.value("targetId", std::string());
    const std::string sid = params.value("sessionId", std::string());
    {
      std::lock_guard g(attached_lock_);
      attached_.erase(target);
    }
    if (window_of_target(target)) return;
    const std::string type = info.value("type", std::string());
    const std::string url = info.value("url", std::string());
    // Pages the program did not open (new windows, the browser's own shortcuts) and developer
    // tools never stay: the program's windows are the only ones.
    if (type == "page" || url.starts_with("devtools://")) {
      // A paused popup would hold up its opener, which shares its renderer.
      pipe_->send("Runtime.runIfWaitingForDebugger", Json::object(), sid);
      close_target(target);
      return;
    }
    pipe_->send("Runtime.runIfWaitingForDebugger", Json::object(), sid);
    pipe_->send("Target.detachFromTarget", {{"sessionId", sid}});
  } else if (method == "Target.targetCreated") {
    const Json& info = params["targetInfo"];
    if (info.value("url", std::string()).starts_with("devtools://"))
      close_target(info.value("targetId", std::string()));
  } else if (method == "Target.targetInfoChanged") {
    const Json& info = params["targetInfo"];
    if (auto window = window_of_target(info.value("targetId", std::string()))) {
      (void)window;  // titles come from the window's own title watch
    }
  } else if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
    if (auto window = window_of_target(params.value("targetId", std::string())))
      on_window_gone(window);
  }
}

void ChromiumShell::on_window_gone(const std::shared_ptr<ChromiumWindow>& window) {
  if (!window->alive()) return;
  window->detach();
  if (ask_to_keep(*window)) {
    relaunch();
    return;
  }
  WindowEvent event{WindowEventKind::kDestroyed, false, {}};
  window->raise(event);
  std::lock_guard g(windows_lock_);
  windows_.erase(window->label());
}

bool ChromiumShell::ask_to_keep(ChromiumWindow& window) {
  // The window went without asking (closed while its page loaded, or the browser ended). A
  // window whose handler turns closes into hiding comes back with its page, hidden.
  if (window.wants_to_live()) return true;
  bool prevented = false;
  WindowEvent event{WindowEventKind::kCloseRequested, false, [&prevented] { prevented = true; }};
  window.raise(event);
  if (prevented) window.keep_on_close();
  return prevented;
}

void ChromiumShell::on_browser_closed() {
  std::vector<std::shared_ptr<ChromiumWindow>> all;
  {
    std::lock_guard g(windows_lock_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) {
    w->detach();
    ask_to_keep(*w);
  }
  relaunch();
}

void ChromiumShell::relaunch() {
  // Start a fresh browser for the windows that must live on; the others are gone.
  std::vector<std::shared_ptr<ChromiumWindow>> keep, gone;
  {
    std::lock_guard g(windows_lock_);
    for (auto& [label, w] : windows_) (w->wants_to_live() ? keep : gone).push_back(w);
  }
  for (auto& w : gone) {
    w->detach();
    WindowEvent event{WindowEventKind::kDestroyed, false, {}};
    w->raise(event);
    std::lock_guard g(windows_lock_);
    windows_.erase(w->label());
  }
  ++*generation_;
  pipe_.reset();
  {
    std::lock_guard g(attached_lock_);
    attached_.clear();
  }
  for (auto& w : keep) {
    const std::string url = w->last_url();
    WindowConfig config = w->config();
    config.visible = false;
    if (!url.empty()) config.url = url;
    auto fresh = std::make_shared<ChromiumWindow>(this, std::move(config));
    fresh->window_on_event([old = w](WindowEvent& e) { old->raise(e); });
    if (!open_window(*fresh)) continue;
    std::lock_guard g(windows_lock_);
    windows_[fresh->label()] = fresh;
  }
}

void ChromiumShell::on_x11(XWindowChange change, XWindowId xid) {
  std::vector<std::shared_ptr<ChromiumWindow>> all;
  {
    std::lock_guard g(windows_lock_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) {
    if (change == XWindowChange::kActiveWindow || w->xid() == xid) w->on_x11(change);
  }
}

bool ChromiumShell::claim_single_instance(bool& handed_over, std::string& error) {
  gchar* cwd = g_get_current_dir();
  std::string dir(cwd);
  g_free(cwd);
  std::weak_ptr<Shell> weak = weak_from_this();
  auto on_second = builder_.on_second_instance;
  gtk::SingleInstanceSettings settings{
      context_.app_id, args_, dir,
      [weak, on_second](std::vector<std::string> args, std::string cwd) {
        if (auto app = weak.lock(); app && on_second) {
          fatal_on_exception([&] { on_second(app, std::move(args), std::move(cwd)); });
        }
      }};
  auto claimed = gtk::SingleInstance::claim(std::move(settings));
  if (!claimed) {
    error = "single instance: " + claimed.error();
    return false;
  }
  handed_over = claimed->role == gtk::InstanceRole::kHandedOver;
  single_instance_ = std::move(claimed->primary);
  return true;
}

int ChromiumShell::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<ChromiumShell*>(self);
        if (shell->builder_.setup) {
          auto done =
              fatal_on_exception([&] { return shell->builder_.setup(shell->shared_from_this()); });
          if (!done) {
            std::cerr << "Failed to setup app: error encountered during setup hook: "
                      << done.error() << std::endl;
            std::fflush(nullptr);
            std::_Exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  return exit_code_.load();
}

class ChromiumBackend : public ShellBackend {
 public:
  ChromiumBackend(std::vector<std::string> args, std::string browser)
      : args_(std::move(args)), browser_(std::move(browser)) {}

  std::expected<BuildResult, std::string> app_build(ShellBuilder builder,
                                                    ShellContext context) override {
    auto shell =
        std::make_shared<ChromiumShell>(args_, browser_, std::move(builder), std::move(context));
    bool handed_over = false;
    std::string error;
    if (!shell->claim_single_instance(handed_over, error)) return std::unexpected(error);
    if (handed_over) return BuildResult{nullptr, true};
    shell_ = shell;
    shell->open_page_channel();
    return BuildResult{shell, false};
  }

  int app_run(const AppHandle&) override { return shell_->run(); }

 private:
  std::vector<std::string> args_;
  std::string browser_;
  std::shared_ptr<ChromiumShell> shell_;
};

}  // namespace

std::unique_ptr<ShellBackend> make_chromium_backend(std::vector<std::string> args,
                                                    std::string browser) {
  return std::make_unique<ChromiumBackend>(std::move(args), std::move(browser));
}

}  // namespace ql::platform::chromium
