// One window of the GTK shell: a GtkWindow holding a WebKitWebView, with the window's own
// settings, policy hooks and error page.
//
// Per window: clipboard access, media capture and autoplay are switched on only where the
// window's permission hook grants them (the main window); other windows keep WebKit's defaults.
// A permission request the hook does not grant goes to the shell's prompt
// (permission_prompt_gtk.h). The main window's browser arguments turn off what WebKit has a switch
// for (engine_switches_gtk.h). When the page's process dies, the window tells the program. The
// navigation hook decides navigations of the top-level page only: WebKit tells frames apart only
// when a response arrives, so http and https navigations are decided there (the request has been
// sent by then), every other scheme when the navigation starts. An http(s) navigation of the
// top-level page counts as the page's own when its request names the page's origin as its referrer;
// otherwise (a frame navigating the whole page) the hook is told a frame may have made it, with the
// gesture WebKit reported when it started (the program's own loads count as the user's). A `ql:`
// address that is no embedded page is refused in every window. A failed load shows the shell's own
// error page.
//
// Threads: GTK and WebKit are touched on the main thread only; the `WebviewWindow` methods may be
// called from any thread and post their work there (see shell.h).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/gio/glib_handles.h"
#include "platform/shell/gtk/navigation_gestures.h"
#include "platform/shell/gtk/permission_prompt_gtk.h"
#include "platform/shell/shell.h"

namespace ql::platform::gtk {

// What a window needs of the shell that owns it. The shell outlives its windows.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual Shell& shell() = 0;
  virtual WebKitWebContext* web_context() = 0;  // main thread
  virtual const std::optional<IconImage>& default_icon() const = 0;
  virtual PermissionPrompts& permission_prompts() = 0;  // main thread
  virtual bool is_embedded_page(std::string_view url) const = 0;
  // A user message from the page in `window_label`'s web view. True when handled. Main thread.
  virtual bool receive_page_message(const std::string& window_label,
                                    WebKitUserMessage* message) = 0;
  // The window's widgets are gone. May drop the last reference to the window. Main thread.
  virtual void forget_window(const std::string& label) = 0;
};

class ShellWindow : public WebviewWindow {
 public:
  ShellWindow(WindowHost& host, WindowConfig config) : host_(host), config_(std::move(config)) {}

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

  // Main thread: creates the widgets, attaches the hooks and starts loading the page.
  void build();

 private:
  template <class F>
  auto on_main(F&& f) -> decltype(f());
  bool alive() const { return window_ != nullptr; }
  void raise(WindowEvent& event);
  gio::GObjectRef<WebKitSettings> make_settings() const;
  bool allows(PermissionKind kind) const;
  bool grants(WebKitPermissionRequest* request) const;
  void attach_window_signals();
  void attach_view_signals();
  // Policy decisions; true when decided.
  bool decide_navigation(WebKitNavigationPolicyDecision* decision);
  bool decide_new_window(WebKitNavigationPolicyDecision* decision);
  bool decide_response(WebKitResponsePolicyDecision* decision);
  bool on_load_failed(const char* uri, GError* error);
  // The widgets are going away: no signal may reach this object any more.
  void on_destroyed();

  WindowHost& host_;
  WindowConfig config_;
  ::GtkWindow* window_ = nullptr;              // owned by GTK; nullptr once destroyed
  WebKitWebView* view_ = nullptr;              // owned by window_
  std::function<void(WindowEvent&)> handler_;  // main thread only
  int last_width_ = 0, last_height_ = 0;       // main thread only
  NavigationGestures gestures_;                // main thread only
  std::string committed_uri_;                  // main thread only; the page's address
};

}  // namespace ql::platform::gtk
