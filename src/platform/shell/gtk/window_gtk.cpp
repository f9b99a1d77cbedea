/*
 * Ties one shell window's GTK toplevel and WebKit view to the program. build() makes both from the
 * window's config, and the attach_* methods turn GTK and WebKit signals into WindowEvents, config
 * hooks and policy decisions. Calls from other threads go through on_main or run_on_main_thread,
 * and each main-thread lambda checks alive() before touching window_ or view_. An http(s)
 * navigation is decided in two steps: decide_navigation records its address with a user-gesture
 * flag in gestures_, then decide_response, once WebKit says it is the main frame's main resource,
 * looks the flag up and asks on_navigation. On "destroy" the handlers are disconnected, both
 * pointers cleared and the host told to forget the window, which may free this object.
 */
#include "platform/shell/gtk/window_gtk.h"

#include <cstdio>

#include "platform/shell/error_page.h"
#include "platform/shell/gio/main_thread.h"
#include "platform/shell/gtk/engine_switches_gtk.h"
#include "platform/shell/page_call.h"

namespace ql::platform::gtk {

namespace {

// Chooses the kind by the request's GObject type. A user-media request that asks for video counts
// as camera even if it also asks for audio, because video is checked first. Device-info requests
// map to kOther here, and grants() treats them on their own. Any other type is kUnknown.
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

// Schemes whose navigations reach a server before WebKit says which frame they are for.
bool decided_at_response(const common::Url& url) {
  // Other schemes, such as the shell's embedded scheme, are decided at navigation time in
  // decide_navigation.
  return url.scheme == "http" || url.scheme == "https";
}

// WebKit does not say which frame asks for a navigation when it starts, nor for a new window.
NavigationFacts facts_of(WebKitNavigationAction* action) {
  // maybe_frame is true for every fact made here; only decide_response, which knows the main-frame
  // resource, computes it.
  return NavigationFacts{.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
                         .maybe_frame = true};
}

// True when `a` and `b` parse to the same scheme, host and port.
bool same_origin(const char* a, const char* b) {
  // A null address is parsed as an empty string. An address that fails to parse or has no host
  // never matches, not even itself.
  auto x = common::url_parse(a ? a : "");
  auto y = common::url_parse(b ? b : "");
  return x && y && x->host && x->scheme == y->scheme && x->host == y->host &&
         x->port_or_default() == y->port_or_default();
}

// A null URI becomes the empty string, and a failed parse gives nullopt, so callers treat the
// request as having no address.
std::optional<common::Url> url_of(WebKitURIRequest* request) {
  const gchar* uri = webkit_uri_request_get_uri(request);
  auto url = common::url_parse(uri ? uri : "");
  if (!url) return std::nullopt;
  return std::move(*url);
}

// A load that ended because it was replaced or refused shows nothing of its own.
bool is_quiet_failure(GError* error) {
  // Covers cancelled loads, loads interrupted by a policy change (such as one this window ignored)
  // and loads a plugin takes over; on_load_failed returns false for these and loads no page of its
  // own.
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// The handler is a captureless lambda turned into a plain function pointer by unary +, and `self`
// is the user data. The cast hides any mismatch, so each lambda's parameters must match its
// signal's.
template <class Self, class F>
void connect(gpointer instance, const char* signal, F handler, Self* self) {
  g_signal_connect(instance, signal, reinterpret_cast<GCallback>(handler), self);
}

}  // namespace

template <class F>
auto ShellWindow::on_main(F&& f) -> decltype(f()) {
  // Returns whatever gio::call_on_main returns for f; the lambdas passed here capture the caller's
  // arguments by reference.
  return gio::call_on_main(host_.shell(), std::forward<F>(f));
}

// Expands to an early return of std::unexpected, so it only fits inside lambdas returning
// std::expected.
#define QL_REQUIRE_ALIVE() \
  if (!alive()) return std::unexpected(std::string("window is gone"))

// Unlike the other calls, this one posts the script and returns success at once; failures after
// posting are not reported. `keep` captures what get_webview_window gives for this label, for as
// long as the task lives.
std::expected<void, std::string> ShellWindow::webview_eval(std::string script) {
  host_.shell().run_on_main_thread([this, keep = host_.shell().get_webview_window(config_.label),
                                    script = std::move(script)] {
    // The window may have been destroyed between posting and running.
    if (!alive()) return;
    // The explicit length passes the whole string, and with no callback the script's result and
    // any exception are dropped.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return {};
}

std::expected<void, std::string> ShellWindow::webview_navigate(const common::Url& url) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    // Recorded as gestured, so decide_response reports this load as the user's even though no
    // click started it.
    gestures_.remember(url.href, true);  // the program's own load
    webkit_web_view_load_uri(view_, url.href.c_str());
    return {};
  });
}

std::expected<std::string, std::string> ShellWindow::webview_current_url() {
  return on_main([&]() -> std::expected<std::string, std::string> {
    QL_REQUIRE_ALIVE();
    const gchar* uri = webkit_web_view_get_uri(view_);
    // A view with no address yet yields an empty string, not an error.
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
    // A window not yet realized has no GdkWindow and counts as not minimized.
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
    // Presenting raises the toplevel; focusing the view then sends keyboard input to the page.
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

// The urgency hint stands until the window next has the focus (see "notify::is-active"); a
// window that has it already is not asked to draw the eye.
std::expected<void, std::string> ShellWindow::window_request_attention(AttentionKind) {
  return on_main([&]() -> std::expected<void, std::string> {
    QL_REQUIRE_ALIVE();
    if (gtk_window_is_active(window_)) return {};
    gtk_window_set_urgency_hint(window_, TRUE);
    return {};
  });
}

// The handler is replaced on the main thread, where raise reads it. The call returns before the
// replacement happens.
void ShellWindow::window_on_event(std::function<void(WindowEvent&)> handler) {
  host_.shell().run_on_main_thread(
      [this, keep = host_.shell().get_webview_window(config_.label),
       handler = std::move(handler)]() mutable { handler_ = std::move(handler); });
}

void ShellWindow::raise(WindowEvent& event) {
  // With no handler nothing is called. An exception from the handler is passed to
  // gio::fatal_on_exception rather than unwinding into GTK's C code.
  if (handler_) gio::fatal_on_exception([&] { handler_(event); });
}

bool ShellWindow::allows(PermissionKind kind) const {
  // Without an on_permission_request hook nothing is allowed.
  return config_.on_permission_request &&
         config_.on_permission_request(kind) == PermissionAnswer::kAllow;
}

bool ShellWindow::grants(WebKitPermissionRequest* request) const {
  // The names of the devices go with the right to use them.
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // For example, a page listing media devices is granted when the hook allows either the
    // microphone or the camera.
    return allows(PermissionKind::kMicrophone) || allows(PermissionKind::kCamera);
  }
  return allows(permission_kind(request));
}

gio::GObjectRef<WebKitSettings> ShellWindow::make_settings() const {
  gio::GObjectRef<WebKitSettings> owned(webkit_settings_new());
  WebKitSettings* settings = owned.get();
  if (config_.user_agent) webkit_settings_set_user_agent(settings, config_.user_agent->c_str());
  // Media streams and WebRTC are switched on only when a microphone or camera grant is possible.
  if (allows(PermissionKind::kMicrophone) || allows(PermissionKind::kCamera)) {
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
  }
  if (allows(PermissionKind::kClipboardRead))
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Browser arguments come after the permission-driven settings, so they can change them; the
  // acceleration policy set next overrides any they set.
  if (config_.browser_args) apply_browser_args(settings, *config_.browser_args);
  // No GPU here in CI and on many desktops; software rendering is always available.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return owned;
}

void ShellWindow::build() {
  gio::GObjectRef<WebKitSettings> settings = make_settings();
  // Autoplay with sound only where the window's hook grants it; elsewhere WebKit's default.
  gio::GObjectRef<WebKitWebsitePolicies> policies(
      allows(PermissionKind::kAutoplay)
          ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr)
          : webkit_website_policies_new());
  // Built with g_object_new because web-context, settings and website-policies are all given at
  // construction.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host_.web_context(),
                                       "settings", settings.get(), "website-policies",
                                       policies.get(), nullptr));

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config_.inner_width),
                              static_cast<int>(config_.inner_height));
  // Only a minimum size is hinted; the default size above can still be resized down to it.
  if (config_.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(config_.min_inner_size->first);
    geometry.min_height = static_cast<int>(config_.min_inner_size->second);
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config_.background) {
    const Rgba c = *config_.background;
    // Channels are bytes scaled to 0–1; for example, a = 128 gives about 0.502.
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    // The same colour goes on the toplevel through CSS at application priority, so parts the view
    // does not cover match it.
    gio::GObjectRef<GtkCssProvider> css(gtk_css_provider_new());
    // The longest rule, with channels 255,255,255 and alpha 1.000, is 53 characters, which fits in
    // 96.
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,%.3f); }", c.r, c.g,
                  c.b, c.a / 255.0);
    gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  if (const auto& icon = host_.default_icon()) {
    // g_bytes_new copies the pixels. The pixbuf is 8-bit RGB with alpha, and its row stride is
    // width × 4 bytes; for example, 32 px gives 128.
    gio::GBytesRef bytes(g_bytes_new(icon->rgba.data(), icon->rgba.size()));
    gio::GObjectRef<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
    gtk_window_set_icon(window_, pixbuf.get());
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Signals are attached before the first load, so its navigation goes through decide-policy and
  // its commit sets committed_uri_.
  attach_window_signals();
  attach_view_signals();

  // The program's own load, under the address as WebKit will report it.
  if (auto start = common::url_parse(config_.url)) gestures_.remember(start->href, true);
  // If config_.url does not parse, no gesture is recorded, but the load still starts.
  webkit_web_view_load_uri(view_, config_.url.c_str());
  if (config_.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
  } else {
    // A hidden window still gets its view shown and the toplevel realized, so a GdkWindow exists
    // for queries such as window_is_minimized.
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(GTK_WIDGET(window_));
  }
}

void ShellWindow::attach_window_signals() {
  connect(
      window_, "delete-event",
      +[](GtkWidget*, GdkEvent*, ShellWindow* self) -> gboolean {
        // The handler may call the event's callback to keep the window; returning TRUE stops GTK
        // from destroying it.
        bool prevented = false;
        WindowEvent event{WindowEventKind::kCloseRequested, false,
                          [&prevented] { prevented = true; }};
        self->raise(event);
        return prevented ? TRUE : FALSE;
      },
      this);
  connect(
      window_, "configure-event",
      +[](GtkWidget*, GdkEventConfigure* e, ShellWindow* self) -> gboolean {
        // GTK sends configure-event for moves and resizes alike; comparing with the last size
        // reported tells them apart.
        const bool resized = e->width != self->last_width_ || e->height != self->last_height_;
        self->last_width_ = e->width;
        self->last_height_ = e->height;
        WindowEvent event{resized ? WindowEventKind::kResized : WindowEventKind::kMoved, false, {}};
        self->raise(event);
        return FALSE;
      },
      this);
  connect(
      window_, "window-state-event",
      +[](GtkWidget*, GdkEventWindowState* e, ShellWindow* self) -> gboolean {
        // Minimizing or restoring is reported as kResized.
        if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
          WindowEvent event{WindowEventKind::kResized, false, {}};
          self->raise(event);
        }
        return FALSE;
      },
      this);
  connect(
      window_, "notify::is-active",
      +[](GObject* obj, GParamSpec*, ShellWindow* self) {
        const bool active = gtk_window_is_active(GTK_WINDOW(obj)) != FALSE;
        // Clears the hint window_request_attention set.
        if (active) gtk_window_set_urgency_hint(GTK_WINDOW(obj), FALSE);
        WindowEvent event{WindowEventKind::kFocusChanged, active, {}};
        self->raise(event);
      },
      this);
  connect(
      window_, "destroy",
      +[](GtkWidget*, ShellWindow* self) {
        WindowEvent event{WindowEventKind::kDestroyed, false, {}};
        self->raise(event);
        // Copied first, because forget_window may free `self` and its label with it.
        const std::string label = self->label();
        // Handlers are disconnected and pointers cleared before the host forgets the window, so no
        // later signal runs with a freed `self`.
        self->on_destroyed();
        self->host_.forget_window(label);  // may free `self`
      },
      this);
}

void ShellWindow::attach_view_signals() {
  connect(
      view_, "decide-policy",
      +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
          ShellWindow* self) -> gboolean {
        // Returning true means the decision was used or ignored here; false leaves it to WebKit.
        switch (type) {
          case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            return self->decide_navigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            return self->decide_new_window(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
          case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            return self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        }
        // Any other decision type is left to WebKit.
        return FALSE;
      },
      this);
  // A page's window.open reaches "create" when no policy decided it; never open a window.
  connect(
      view_, "create",
      +[](WebKitWebView*, WebKitNavigationAction* action, ShellWindow* self) -> GtkWidget* {
        auto url = url_of(webkit_navigation_action_get_request(action));
        // The hook only hears of the request; returning null tells WebKit no view was made.
        if (url && self->config_.on_new_window) {
          gio::fatal_on_exception([&] { self->config_.on_new_window(*url, facts_of(action)); });
        }
        return nullptr;
      },
      this);
  connect(
      view_, "permission-request",
      +[](WebKitWebView* view, WebKitPermissionRequest* request, ShellWindow* self) -> gboolean {
        // When the hook grants nothing, the host's permission prompts take the request, and their
        // answer is what this handler returns to WebKit as handled or not.
        return gio::fatal_on_exception([&]() -> gboolean {
          if (self->grants(request)) {
            webkit_permission_request_allow(request);
            return TRUE;
          }
          const gchar* uri = webkit_web_view_get_uri(view);
          return self->host_.permission_prompts().ask(self->window_, uri ? uri : "", request)
                     ? TRUE
                     : FALSE;
        });
      },
      this);
  connect(
      view_, "notify::title",
      +[](GObject* obj, GParamSpec*, ShellWindow* self) {
        if (!self->config_.on_document_title) return;
        const gchar* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(obj));
        gio::fatal_on_exception([&] { self->config_.on_document_title(title ? title : ""); });
      },
      this);
  connect(
      view_, "web-process-terminated",
      +[](WebKitWebView*, WebKitWebProcessTerminationReason reason, ShellWindow* self) {
        // Terminations the program asked for through the API are not reported.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !self->config_.on_page_process_gone)
          return;
        gio::fatal_on_exception([&] { self->config_.on_page_process_gone(); });
      },
      this);
  // The address shown now; the view's own address moves on as soon as a navigation starts.
  connect(
      view_, "load-changed",
      +[](WebKitWebView* view, WebKitLoadEvent event, ShellWindow* self) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        const gchar* uri = webkit_web_view_get_uri(view);
        // decide_response compares referrers against this. It changes only on commit, so during a
        // navigation it still names the page being left.
        self->committed_uri_ = uri ? uri : "";
      },
      this);
  connect(
      view_, "load-failed",
      +[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
          ShellWindow* self) -> gboolean {
        // TRUE here means this window put up its own page in place of WebKit's.
        return gio::fatal_on_exception([&] { return self->on_load_failed(uri, error); });
      },
      this);
  connect(
      view_, "user-message-received",
      +[](WebKitWebView*, WebKitUserMessage* message, ShellWindow* self) -> gboolean {
        return gio::fatal_on_exception([&] {
          // TRUE tells WebKit the host took the message.
          return self->host_.receive_page_message(self->label(), message) ? TRUE : FALSE;
        });
      },
      this);
}

bool ShellWindow::decide_navigation(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  auto url = url_of(webkit_navigation_action_get_request(action));
  // The shell's own scheme holds the embedded files and nothing else, in every window.
  if (url && url->scheme == kEmbeddedPageScheme && !host_.is_embedded_page(url->href)) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
  }
  if (!config_.on_navigation) return false;
  // With a hook, an address that fails to parse is refused instead of being passed on.
  if (!url) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return true;
  }
  // This may be a frame's navigation; an http(s) one is decided when its response shows which.
  if (decided_at_response(*url)) {
    // Returning false lets the request go out. WebKit then asks again in decide_response, where
    // the gesture is looked up under the same href.
    gestures_.remember(url->href, facts_of(action).user_gesture);
    return false;
  }
  // Other schemes are decided here and now, with maybe_frame true.
  if (gio::fatal_on_exception([&] { return config_.on_navigation(*url, facts_of(action)); })) {
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
  } else {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  }
  return true;
}

bool ShellWindow::decide_new_window(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  auto url = url_of(webkit_navigation_action_get_request(action));
  if (url && config_.on_new_window)
    gio::fatal_on_exception([&] { config_.on_new_window(*url, facts_of(action)); });
  // The request is ignored even after the hook hears of it, so WebKit opens no window.
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return true;
}

bool ShellWindow::decide_response(WebKitResponsePolicyDecision* decision) {
  // Only the main frame's main resource reaches the hook here; other responses keep WebKit's
  // default.
  if (!config_.on_navigation ||
      !webkit_response_policy_decision_is_main_frame_main_resource(decision))
    return false;
  auto url = url_of(webkit_response_policy_decision_get_request(decision));
  if (!url || !decided_at_response(*url)) return false;
  // The top-level page's navigation, asked for by the page itself when the request names the
  // page's origin as where it comes from; otherwise a frame may have made it.
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  const NavigationFacts facts{.user_gesture = gestures_.user_gesture(url->href),
                              .maybe_frame = !same_origin(referrer, committed_uri_.c_str())};
  // On allow, returning false leaves the response to WebKit's own handling.
  if (gio::fatal_on_exception([&] { return config_.on_navigation(*url, facts); }))
    return false;  // WebKit's own handling
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return true;
}

bool ShellWindow::on_load_failed(const char* uri, GError* error) {
  if (is_quiet_failure(error)) return false;
  // In place of WebKit's error page, which would stand at the failed address and show it
  // unescaped: the shell's own, at about:blank, where the page API never is.
  const std::string html = error_page_html(uri ? uri : "", error ? error->message : "");
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
  return true;
}

void ShellWindow::on_destroyed() {
  // Removes every handler connected with this object as data, which covers all those
  // attach_window_signals and attach_view_signals set.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  window_ = nullptr;
  view_ = nullptr;
}

}  // namespace ql::platform::gtk
