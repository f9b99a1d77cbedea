#include "platform/shell/gtk/shell_gtk.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <openssl/rand.h>

#include "common/json.h"
#include "platform/shell/gtk/autostart_xdg.h"
#include "platform/shell/gtk/display_loss_x11.h"
#include "platform/shell/gtk/notifications_fdo.h"
#include "platform/shell/gtk/open_uri_gio.h"
#include "platform/shell/gtk/session_bus.h"
#include "platform/shell/gtk/single_instance_unix.h"
#include "platform/shell/gtk/tray_sni.h"

namespace ql::platform::gtk {

namespace {

constexpr const char* kMessageHandler = "qlnative";
constexpr const char* kEmbeddedScheme = "ql";

// A GObject reference that is released on the main thread's terms (the owner lives there).
template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

std::string random_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (f == nullptr || std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) std::abort();
    std::fclose(f);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Runs a program callback on the main thread. An exception escaping it (a thread that could not
// start, say) is a fatal error of the main thread: the message goes to standard error and the
// process ends with 101 instead of unwinding through GTK's C frames.
template <class F>
auto fatal_on_exception(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  } catch (...) {
    std::cerr << "fatal error on the main thread" << std::endl;
  }
  std::fflush(nullptr);
  std::_Exit(101);
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  GCharPtr text(g_base64_encode(data, size));
  return text.get();
}

class GtkShell;

class ShellWindow : public WebviewWindow {
 public:
  ShellWindow(GtkShell* shell, WindowConfig config) : shell_(shell), config_(std::move(config)) {}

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

  // Main thread only.
  void build(WebKitWebContext* context, const std::vector<std::string>& scripts);
  void raise(WindowEvent& event) {
    if (handler_) fatal_on_exception([&] { handler_(event); });
  }
  const WindowConfig& config() const { return config_; }
  ::GtkWindow* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }
  // The widgets are going away: no signal may reach this object any more.
  void on_destroyed() {
    g_signal_handlers_disconnect_by_data(manager_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    window_ = nullptr;
    view_ = nullptr;
  }

  int last_width = 0, last_height = 0;
  bool iconified = false;

 private:
  template <class F>
  auto on_main(F&& f) -> decltype(f());

  GtkShell* shell_;
  WindowConfig config_;
  ::GtkWindow* window_ = nullptr;  // owned by GTK; nullptr once destroyed
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* manager_ = nullptr;  // owned by view_
  std::function<void(WindowEvent&)> handler_;  // main thread only
};

class GtkTray : public TrayIcon {
 public:
  GtkTray(std::string id, std::unique_ptr<SniTray> tray) : id_(std::move(id)), tray_(std::move(tray)) {}
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
  std::unique_ptr<SniTray> tray_;
};

class GtkShell : public Shell {
 public:
  GtkShell(std::vector<std::string> args, ShellBuilder builder, ShellContext context)
      : args_(std::move(args)),
        builder_(std::move(builder)),
        context_(std::move(context)),
        main_thread_(std::this_thread::get_id()),
        key_(random_key()),
        autostart_(AutostartSettings{context_.app_id, context_.product_name, builder_.autostart_args}) {}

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
      auto window = std::make_shared<ShellWindow>(this, std::move(config));
      window->build(web_context(), page_scripts());
      std::lock_guard g(windows_lock_);
      windows_[window->label()] = window;
      return window;
    });
  }

  std::expected<std::shared_ptr<TrayIcon>, std::string> tray_build(platform::TrayConfig config) override {
    return call_on_main([this, config = std::move(config)]() mutable
                        -> std::expected<std::shared_ptr<TrayIcon>, std::string> {
      gtk::TrayConfig sni;
      sni.id = config.id;
      if (config.icon) sni.icon = TrayIconImage{config.icon->width, config.icon->height, config.icon->rgba};
      sni.tooltip = config.tooltip;
      for (const platform::MenuItem& item : config.menu) sni.menu.push_back({item.id, item.text, item.enabled});
      sni.show_menu_on_left_click = config.show_menu_on_left_click;
      auto on_icon = config.on_icon_event;
      sni.on_icon_event = [on_icon](const gtk::TrayIconEvent& e) {
        if (!on_icon) return;
        platform::TrayIconEvent event;
        event.kind = TrayEventKind::kClick;
        event.button = e.button == TrayMouseButton::kLeft    ? MouseButton::kLeft
                       : e.button == TrayMouseButton::kRight ? MouseButton::kRight
                                                             : MouseButton::kMiddle;
        event.state = e.button_state == TrayButtonState::kUp ? ButtonState::kUp : ButtonState::kDown;
        event.id = e.icon_id;
        event.x = e.x;
        event.y = e.y;
        fatal_on_exception([&] { on_icon(event); });
      };
      sni.on_menu_event = [on_menu = config.on_menu_event](const std::string& id) {
        if (on_menu) fatal_on_exception([&] { on_menu(id); });
      };
      auto tray = SniTray::create(std::move(sni), session_bus());
      if (!tray) return std::unexpected(tray.error());
      auto icon = std::make_shared<GtkTray>(config.id, std::move(*tray));
      trays_.push_back(icon);
      return icon;
    });
  }

  std::expected<void, std::string> notification_show(std::string title, std::string body) override {
    run_on_main_thread([this, title = std::move(title), body = std::move(body)] {
      if (!notifier_) {
        std::optional<RgbaImage> icon;
        if (const auto& i = context_.default_icon) icon = RgbaImage{i->width, i->height, i->rgba};
        notifier_ = std::make_unique<FdoNotifier>(session_bus(), NotifierIdentity{context_.app_id, icon});
      }
      notifier_->notification_show(title, body);
    });
    return {};
  }
  std::expected<bool, std::string> autostart_is_enabled() override { return autostart_.is_enabled(); }
  std::expected<void, std::string> autostart_enable() override { return autostart_.enable(); }
  std::expected<void, std::string> autostart_disable() override { return autostart_.disable(); }
  std::expected<void, std::string> open_with_system(std::string url) override {
    return call_on_main([&url] { return gtk::open_with_system(url); });
  }

  void app_exit(int code) override {
    exit_code_.store(code);
    run_on_main_thread([] { gtk_main_quit(); });
  }

  void run_on_main_thread(std::function<void()> task) override {
    if (is_main_thread()) {
      task();
      return;
    }
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  const std::vector<std::string>& args() const override { return args_; }
  const std::string& package_version() const override { return context_.package_version; }

  // Runs `f` on the main thread and hands back its result, waiting when called elsewhere.
  template <class F>
  auto call_on_main(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (is_main_thread()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    run_on_main_thread([promise, f = std::forward<F>(f)]() mutable { promise->set_value(f()); });
    return future.get();
  }

  // Main thread.
  bool claim_single_instance(bool& handed_over, std::string& error);
  int run();
  void forget_window(const std::string& label) {
    std::lock_guard g(windows_lock_);
    windows_.erase(label);
  }
  void handle_page_message(ShellWindow* window, WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply);
  const ShellContext& context() const { return context_; }

 private:
  WebKitWebContext* web_context();
  // The tray's and the notifications' connection; made on first use, on the main thread.
  const std::shared_ptr<SessionBus>& session_bus() {
    if (!session_bus_) session_bus_ = std::make_shared<SessionBus>();
    return session_bus_;
  }
  std::vector<std::string> page_scripts() const {
    std::vector<std::string> out;
    for (const std::string& s : context_.page_scripts) out.push_back(replace_all(s, kPageKeyPlaceholder, key_));
    return out;
  }
  static void serve_embedded(WebKitURISchemeRequest* request, gpointer self);

  std::vector<std::string> args_;
  ShellBuilder builder_;
  ShellContext context_;
  std::thread::id main_thread_;
  const std::string key_;  // per-start key of the page-command channel
  XdgAutostart autostart_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::shared_ptr<SessionBus> session_bus_;  // main thread
  std::unique_ptr<FdoNotifier> notifier_;  // main thread; one, so notifications keep their order
  WebKitWebContext* web_context_ = nullptr;  // main thread
  std::vector<std::shared_ptr<GtkTray>> trays_;  // main thread
  std::atomic<int> exit_code_{0};
  mutable std::mutex windows_lock_;  // Guards windows_.
  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows_;
};

// ---- window ---------------------------------------------------------------------------------

template <class F>
auto ShellWindow::on_main(F&& f) -> decltype(f()) {
  return shell_->call_on_main(std::forward<F>(f));
}

#define QL_REQUIRE_ALIVE()                                          \
  if (!alive()) return std::unexpected(std::string("window is gone"))

std::expected<void, std::string> ShellWindow::webview_eval(std::string script) {
  shell_->run_on_main_thread([this, keep = shell_->get_webview_window(config_.label),
                              script = std::move(script)] {
    if (!alive()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

std::expected<void, std::string> ShellWindow::webview_navigate(const common::Url& url) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    webkit_web_view_load_uri(view_, url.href.c_str());
    return {};
  });
}

std::expected<std::string, std::string> ShellWindow::webview_current_url() {
  return on_main([&]() -> std::expected<std::string, std::string> {
    QL_REQUIRE_ALIVE();
    const gchar* uri = webkit_web_view_get_uri(view_);
    return std::string(uri ? uri : "");
  });
}

std::expected<bool, std::string> ShellWindow::window_is_visible() {
  return on_main([&]() -> std::expected<bool, std::string> {
    QL_REQUIRE_ALIVE();
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  });
}

std::expected<bool, std::string> ShellWindow::window_is_minimized() {
  return on_main([&]() -> std::expected<bool, std::string> {
    QL_REQUIRE_ALIVE();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::expected<bool, std::string> ShellWindow::window_is_focused() {
  return on_main([&]() -> std::expected<bool, std::string> {
    QL_REQUIRE_ALIVE();
    return gtk_window_is_active(window_) != FALSE;
  });
}

std::expected<void, std::string> ShellWindow::window_unminimize() {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    gtk_window_deiconify(window_);
    return {};
  });
}

std::expected<void, std::string> ShellWindow::window_show() {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    gtk_widget_show_all(GTK_WIDGET(window_));
    return {};
  });
}

std::expected<void, std::string> ShellWindow::window_hide() {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

std::expected<void, std::string> ShellWindow::window_set_focus() {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  });
}

std::expected<void, std::string> ShellWindow::window_set_title(std::string title) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    gtk_window_set_title(window_, title.c_str());
    return {};
  });
}

std::expected<void, std::string> ShellWindow::window_set_always_on_top(bool on_top) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    gtk_window_set_keep_above(window_, on_top ? TRUE : FALSE);
    return {};
  });
}

std::expected<void, std::string> ShellWindow::window_request_attention(AttentionKind) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    gtk_window_set_urgency_hint(window_, TRUE);
    return {};
  });
}

void ShellWindow::window_on_event(std::function<void(WindowEvent&)> handler) {
  shell_->run_on_main_thread([this, keep = shell_->get_webview_window(config_.label),
                              handler = std::move(handler)]() mutable { handler_ = std::move(handler); });
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_video_device(media)) return PermissionKind::kCamera;
    if (webkit_user_media_permission_is_for_audio_device(media)) return PermissionKind::kMicrophone;
    return PermissionKind::kOther;
  }
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::kNotifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::kClipboardRead;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::kGeolocation;
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return PermissionKind::kOther;
  return PermissionKind::kUnknown;
}

void ShellWindow::build(WebKitWebContext* context, const std::vector<std::string>& scripts) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  manager_ = manager;
  for (const std::string& script : scripts) {
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler, nullptr);
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   reinterpret_cast<GCallback>((+[](WebKitUserContentManager* m, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     auto* window = static_cast<ShellWindow*>(self);
                     window->shell_->handle_page_message(window, m, message, reply);
                     return TRUE;
                   })),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // No GPU here in CI and on many desktops; software rendering is always available.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  const bool autoplay = config_.on_permission_request &&
                        config_.on_permission_request(PermissionKind::kAutoplay) == PermissionAnswer::kAllow;
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies(
      "autoplay", autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       manager, "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  g_object_unref(policies);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config_.inner_width),
                              static_cast<int>(config_.inner_height));
  if (config_.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(config_.min_inner_size->first);
    geometry.min_height = static_cast<int>(config_.min_inner_size->second);
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config_.background) {
    const Rgba c = *config_.background;
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", c.r, c.g, c.b,
                  c.a / 255.0);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (const auto& icon = shell_->context().default_icon) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                  static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  // Window events.
  g_signal_connect(window_, "delete-event", reinterpret_cast<GCallback>((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(self);
                     bool prevented = false;
                     WindowEvent event{WindowEventKind::kCloseRequested, false, [&prevented] { prevented = true; }};
                     w->raise(event);
                     return prevented ? TRUE : FALSE;
                   })),
                   this);
  g_signal_connect(window_, "configure-event", reinterpret_cast<GCallback>((+[](GtkWidget*, GdkEventConfigure* e, gpointer self) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(self);
                     const bool resized = e->width != w->last_width || e->height != w->last_height;
                     w->last_width = e->width;
                     w->last_height = e->height;
                     WindowEvent event{resized ? WindowEventKind::kResized : WindowEventKind::kMoved, false, {}};
                     w->raise(event);
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "window-state-event", reinterpret_cast<GCallback>((+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(self);
                     if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
                       WindowEvent event{WindowEventKind::kResized, false, {}};
                       w->raise(event);
                     }
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "notify::is-active", reinterpret_cast<GCallback>((+[](GObject* obj, GParamSpec*, gpointer self) {
                     auto* w = static_cast<ShellWindow*>(self);
                     WindowEvent event{WindowEventKind::kFocusChanged, gtk_window_is_active(GTK_WINDOW(obj)) != FALSE, {}};
                     w->raise(event);
                   })),
                   this);
  g_signal_connect(window_, "destroy", reinterpret_cast<GCallback>((+[](GtkWidget*, gpointer self) {
                     auto* w = static_cast<ShellWindow*>(self);
                     WindowEvent event{WindowEventKind::kDestroyed, false, {}};
                     w->raise(event);
                     const std::string label = w->label();
                     w->on_destroyed();
                     w->shell_->forget_window(label);  // may free `w`
                   })),
                   this);

  // Web-view hooks.
  g_signal_connect(view_, "decide-policy", reinterpret_cast<GCallback>((+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                                           WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(self);
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       return FALSE;
                     }
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     WebKitURIRequest* request = webkit_navigation_action_get_request(action);
                     const gchar* uri = webkit_uri_request_get_uri(request);
                     auto url = common::url_parse(uri ? uri : "");
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       if (url && w->config().on_new_window) {
                         fatal_on_exception([&] { w->config().on_new_window(*url); });
                       }
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (!w->config().on_navigation) return FALSE;
                     if (!url || !fatal_on_exception([&] { return w->config().on_navigation(*url); })) {
                       webkit_policy_decision_ignore(decision);
                     } else {
                       webkit_policy_decision_use(decision);
                     }
                     return TRUE;
                   })),
                   this);
  // A page's window.open reaches "create" when no policy decided it; never open a window.
  g_signal_connect(view_, "create", reinterpret_cast<GCallback>((+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) -> GtkWidget* {
                     auto* w = static_cast<ShellWindow*>(self);
                     const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     auto url = common::url_parse(uri ? uri : "");
                     if (url && w->config().on_new_window) w->config().on_new_window(*url);
                     return nullptr;
                   })),
                   this);
  g_signal_connect(view_, "permission-request", reinterpret_cast<GCallback>((+[](WebKitWebView*, WebKitPermissionRequest* request,
                                                                gpointer self) -> gboolean {
                     auto* w = static_cast<ShellWindow*>(self);
                     if (!w->config().on_permission_request) return FALSE;
                     if (w->config().on_permission_request(permission_kind(request)) == PermissionAnswer::kAllow) {
                       webkit_permission_request_allow(request);
                       return TRUE;
                     }
                     return FALSE;
                   })),
                   this);
  g_signal_connect(view_, "notify::title", reinterpret_cast<GCallback>((+[](GObject* obj, GParamSpec*, gpointer self) {
                     auto* w = static_cast<ShellWindow*>(self);
                     if (!w->config().on_document_title) return;
                     const gchar* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(obj));
                     w->config().on_document_title(title ? title : "");
                   })),
                   this);

  webkit_web_view_load_uri(view_, config_.url.c_str());
  if (config_.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(GTK_WIDGET(window_));
  }
}

// ---- shell ----------------------------------------------------------------------------------

WebKitWebContext* GtkShell::web_context() {
  if (web_context_ != nullptr) return web_context_;
  web_context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context_, kEmbeddedScheme, serve_embedded, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kEmbeddedScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kEmbeddedScheme);
  return web_context_;
}

void GtkShell::serve_embedded(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<Bytes> file;
  if (shell->context_.asset_get) file = shell->context_.asset_get(path);
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* mime = path.ends_with(".html") ? "text/html" : "application/octet-stream";
  auto* data = new Bytes(std::move(*file));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      data->data(), static_cast<gssize>(data->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "ql-bytes", data, [](gpointer p) { delete static_cast<Bytes*>(p); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(data->size()), mime);
  g_object_unref(stream);
}

namespace {

std::optional<std::string> js_string_member(JSCValue* object, const char* name) {
  if (!jsc_value_object_has_property(object, name)) return std::nullopt;
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    out = text.get();
  }
  g_object_unref(value);
  return out;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;  // referenced
  JSCContext* context;              // referenced; the message's own context
  std::string text;
};

void reply_text(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& json_text) {
  JSCValue* value = jsc_value_new_string(context, json_text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

void GtkShell::handle_page_message(ShellWindow* window, WebKitUserContentManager*, JSCValue* message,
                                   WebKitScriptMessageReply* reply) {
  // The reply object travels to whichever thread answers; it is released after the answer.
  webkit_script_message_reply_ref(reply);
  JSCContext* js_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  auto deliver = [reply, js_context](Reply r) {
    std::string text;
    switch (r.kind) {
      case Reply::Kind::kJson:
        text = common::to_json_text(common::Json{{"ok", r.json}});
        break;
      case Reply::Kind::kBytes:
        text = "{\"bytes\":\"" + base64_encode(r.bytes.data(), r.bytes.size()) + "\"}";
        break;
      case Reply::Kind::kReject:
        text = common::to_json_text(common::Json{{"err", r.json}});
        break;
    }
    // WebKit objects are answered on the main thread.
    auto* job = new PendingReply{reply, js_context, std::move(text)};
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<PendingReply*>(data);
          reply_text(job->context, job->reply, job->text);
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) {
          auto* job = static_cast<PendingReply*>(data);
          webkit_script_message_reply_unref(job->reply);
          g_object_unref(job->context);
          delete job;
        });
  };
  Responder responder(deliver);

  std::string command;
  if (jsc_value_is_object(message)) command = js_string_member(message, "cmd").value_or("");
  // Calls without the per-start key (from frames, or forged) never reach the access check.
  const auto key = jsc_value_is_object(message) ? js_string_member(message, "key") : std::nullopt;
  if (!key || *key != key_) {
    responder.respond(Reply::reject(acl_refusal_text(command)));
    return;
  }

  PageCall call{command, common::Json(), window->label(), "", shared_from_this(), responder};
  const gchar* uri = window->alive() ? webkit_web_view_get_uri(window->view()) : nullptr;
  const std::string page = uri ? uri : "";
  call.page_url = page.starts_with(std::string(kEmbeddedScheme) + ":") ? std::string(kEmbeddedPageUrl) : page;

  if (auto raw = js_string_member(message, "raw")) {
    gsize size = 0;
    guchar* decoded = g_base64_decode(raw->c_str(), &size);
    call.payload = Bytes(decoded, decoded + size);
    g_free(decoded);
  } else {
    const std::string args = js_string_member(message, "args").value_or("{}");
    call.payload = common::Json::parse(args, nullptr, false);
    if (std::get<common::Json>(call.payload).is_discarded()) call.payload = common::Json();
  }

  if (context_.access_check) {
    auto allowed = context_.access_check(call);
    if (!allowed) {
      responder.respond(Reply::reject(allowed.error()));
      return;
    }
  }
  if (!builder_.command_handler ||
      !fatal_on_exception([&] { return builder_.command_handler(std::move(call)); })) {
    responder.respond(Reply::reject("command " + command + " not found"));
  }
}

bool GtkShell::claim_single_instance(bool& handed_over, std::string& error) {
  GCharPtr cwd(g_get_current_dir());
  std::weak_ptr<Shell> weak = weak_from_this();
  auto on_second = builder_.on_second_instance;
  SingleInstanceSettings settings{context_.app_id, args_, cwd.get(),
                                  [weak, on_second](std::vector<std::string> args, std::string dir) {
                                    if (auto app = weak.lock(); app && on_second) {
                                      fatal_on_exception([&] { on_second(app, std::move(args), std::move(dir)); });
                                    }
                                  }};
  auto claimed = SingleInstance::claim(std::move(settings));
  if (!claimed) {
    error = "single instance: " + claimed.error();
    return false;
  }
  handed_over = claimed->role == InstanceRole::kHandedOver;
  single_instance_ = std::move(claimed->primary);
  return true;
}

int GtkShell::run() {
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        if (shell->builder_.setup) {
          auto done = fatal_on_exception([&] { return shell->builder_.setup(shell->shared_from_this()); });
          if (!done) {
            std::cerr << "Failed to setup app: error encountered during setup hook: " << done.error() << std::endl;
            std::fflush(nullptr);
            std::_Exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();
  return exit_code_.load();
}

class GtkBackend : public ShellBackend {
 public:
  explicit GtkBackend(std::vector<std::string> args) : args_(std::move(args)) {}

  std::expected<BuildResult, std::string> app_build(ShellBuilder builder, ShellContext context) override {
    auto shell = std::make_shared<GtkShell>(args_, std::move(builder), std::move(context));
    bool handed_over = false;
    std::string error;
    if (!shell->claim_single_instance(handed_over, error)) return std::unexpected(error);
    if (handed_over) return BuildResult{nullptr, true};
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    end_on_display_loss();
    shell_ = shell;
    return BuildResult{shell, false};
  }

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
