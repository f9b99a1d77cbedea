#include "platform/shell/chromium/window_chromium.h"

#include <glib.h>

#include <iostream>

#include "platform/shell/chromium/page_scripts_chromium.h"
#include "platform/shell/chromium/shell_chromium.h"
#include "platform/shell/gio/main_thread.h"

namespace ql::platform::chromium {

namespace {

using namespace std::chrono_literals;
using common::Json;
using gio::fatal_on_exception;

// A beforeunload dialog this soon after a main-frame navigation started belongs to it.
constexpr auto kNavigationDialogWindow = 1500ms;
// How often a window loads its own page again after a close cancelled that load, and how long
// such a load may take before it is tried again.
constexpr int kFirstPageReloads = 3;
constexpr auto kFirstPageRetry = 4000ms;
// How long a new window may take to show its X window.
constexpr auto kXWindowTimeout = 10s;
constexpr guint kXWindowPollMs = 20;

}  // namespace

ChromiumWindow::ChromiumWindow(ChromiumShell* shell, WindowConfig config)
    : shell_(shell), config_(std::move(config)) {
  hidden_ = !config_.visible;
  shown_title_ = config_.title;
}

void ChromiumWindow::raise(WindowEvent& event) {
  if (handler_) fatal_on_exception([&] { handler_(event); });
}

template <class F>
auto ChromiumWindow::on_main(F&& f) -> decltype(f()) {
  return shell_->call_on_main(std::forward<F>(f));
}

#define QL_REQUIRE_ALIVE() \
  if (!alive()) return std::unexpected(std::string("window is gone"))

std::expected<void, std::string> ChromiumWindow::attach(const std::string& target_id,
                                                        const std::string& session_id,
                                                        const std::string& nonce_title) {
  target_id_ = target_id;
  session_id_ = session_id;
  attached_at_ = Clock::now();
  DevtoolsPipe& pipe = *shell_->pipe();
  const std::string& s = session_id_;
  pipe.send("Page.enable", Json::object(), s);
  pipe.send("Runtime.enable", Json::object(), s);
  pipe.send("Runtime.addBinding", {{"name", kBindingName}}, s);
  pipe.send("Page.addScriptToEvaluateOnNewDocument", {{"source", new_window_script()}}, s);
  // The guard also goes into the first page, which is already there.
  pipe.send(
      "Page.addScriptToEvaluateOnNewDocument",
      {{"source", close_guard_script()}, {"worldName", kGuardWorld}, {"runImmediately", true}}, s);
  if (config_.on_document_title) {
    pipe.send("Runtime.addBinding",
              {{"name", kTitleBinding}, {"executionContextName", kGuardWorld}}, s);
    pipe.send(
        "Page.addScriptToEvaluateOnNewDocument",
        {{"source", title_watch_script()}, {"worldName", kGuardWorld}, {"runImmediately", true}},
        s);
  }
  // The page API goes into top-level documents only, as the other engine does it.
  std::string scripts = "if (window.top === window) {\n";
  for (const std::string& script : shell_->page_scripts()) scripts += script;
  scripts += "}\n";
  // Everything above is in place before the page's own address loads: the browser answers a
  // session's commands in order, and the window navigates once this last one is answered.
  // Nothing here waits for an answer: a new page target can take a second to answer on a busy
  // machine, and the main thread goes on with the pages' calls meanwhile.
  std::weak_ptr<ChromiumWindow> weak = weak_from_this();
  pipe.send("Page.addScriptToEvaluateOnNewDocument", {{"source", scripts}}, s,
            [weak, session = session_id_](CallResult added) {
              if (!added) std::cerr << "page scripts: " << added.error() << std::endl;
              gio::invoke_on_main_context([weak, session] {
                if (auto self = weak.lock(); self && self->session_id_ == session)
                  self->on_scripts_ready();
              });
            });
  if (config_.user_agent)
    pipe.send("Emulation.setUserAgentOverride", {{"userAgent", *config_.user_agent}}, s);
  Json patterns = Json::array(
      {{{"urlPattern", "*" + std::string(kBytesPath) + "*"}, {"requestStage", "Request"}},
       {{"urlPattern", std::string(kEmbeddedOrigin) + "/*"}, {"requestStage", "Request"}}});
  if (config_.on_navigation)
    patterns.push_back({{"resourceType", "Document"}, {"requestStage", "Request"}});
  pipe.send("Fetch.enable", {{"patterns", patterns}}, s);
  policy_.load_permissions();

  pipe.send("Browser.getWindowForTarget", {{"targetId", target_id_}}, {},
            [weak, session = session_id_](CallResult window) {
              if (!window || !window->contains("windowId")) return;
              const std::int64_t id = (*window)["windowId"].get<std::int64_t>();
              gio::invoke_on_main_context([weak, session, id] {
                if (auto self = weak.lock(); self && self->session_id_ == session)
                  self->on_browser_window(id);
              });
            });

  pipe.send("Runtime.runIfWaitingForDebugger", Json::object(), s);
  // The first page's address names the X window: an app window's class keeps it, so the page
  // loads at once.
  nonce_title_ = nonce_title;
  nonce_ = nonce_title;
  navigate_now(config_.url);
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

void ChromiumWindow::on_browser_window(std::int64_t id) {
  browser_window_id_ = id;
  if (hidden_) {
    set_browser_state("minimized");
    return;
  }
  Json bounds{{"width", static_cast<int>(config_.inner_width)},
              {"height", static_cast<int>(config_.inner_height)}};
  shell_->pipe()->send("Browser.setWindowBounds",
                       {{"windowId", browser_window_id_}, {"bounds", bounds}});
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
    if (!hidden_ && x->is_held(xid_)) {
      // The browser's first window shows once closing it can no longer end the browser.
      shell_->browser().after_keeper([weak = weak_from_this(), xid = xid_] {
        auto self = weak.lock();
        X11Windows* x = self ? self->shell_->x11() : nullptr;
        if (!x || self->hidden_ || self->xid_ != xid) return;
        x->release(xid);
        self->set_browser_state("normal");
      });
    }
  }
  return true;
}

void ChromiumWindow::on_scripts_ready() {
  scripts_ready_ = true;
  if (pending_url_) navigate_now(*std::exchange(pending_url_, std::nullopt));
}

void ChromiumWindow::navigate_now(const std::string& url) {
  if (!alive()) return;
  if (!scripts_ready_) {
    pending_url_ = url;  // the page API goes in first
    return;
  }
  // A hidden window's guard is off, so the navigation raises no dialog (which would bring the
  // window forward); a shown window's dialog is answered as this navigation's.
  navigation_started_ = Clock::now();
  shell_->pipe()->send("Page.navigate", {{"url", browser_address(url)}}, session_id_);
}

void ChromiumWindow::set_browser_state(const char* state) {
  if (browser_window_id_ < 0) return;
  shell_->pipe()->send("Browser.setWindowBounds",
                       {{"windowId", browser_window_id_}, {"bounds", {{"windowState", state}}}});
}

void ChromiumWindow::arm_guard(bool on) {
  // The window's blank first page does not ask: a close while it shows would be taken for its
  // navigation's question and lost; it closes the window, which comes back hidden.
  on = on && !first_page_pending();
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
  if (auto grant = policy_.grant_for(url)) shell_->pipe()->send("Browser.grantPermissions", *grant);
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
    byte_replies_.clear();
    error_page_ = frame.contains("unreachableUrl");
    grant_permissions(committed_url_);
    if (!first_page_pending()) first_page_reloads_ = 0;
  } else if (method == "Page.navigatedWithinDocument") {
    if (params.value("frameId", std::string()) == target_id_)
      committed_url_ = params.value("url", std::string());
  } else if (method == "Page.frameStartedNavigating" || method == "Page.frameRequestedNavigation") {
    if (params.value("frameId", std::string()) == target_id_) navigation_started_ = Clock::now();
  } else if (method == "Page.frameStoppedLoading") {
    if (params.value("frameId", std::string()) != target_id_) return;
    navigation_started_ = {};
    // Stopped without the window's own page: its load was cancelled.
    reload_first_page();
  } else if (method == "Page.javascriptDialogOpening") {
    on_dialog(params);
  } else if (method == "Page.javascriptDialogClosed") {
    reload_first_page();
  } else if (method == "Page.windowOpen") {
    // A link or form with a target: the browser does not say which frame it is in.
    policy_.open_new_window(
        params.value("url", std::string()),
        NavigationFacts{.user_gesture = params.value("userGesture", false), .maybe_frame = true});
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
  // Staying cancels the load in progress: a window whose own page had not come yet loads it
  // again (once the dialog is gone, and when the cancelled load stops) rather than keep its
  // blank first page.
  if (stay && first_page_pending()) first_page_reloads_ = kFirstPageReloads;
}

void ChromiumWindow::reload_first_page() {
  if (first_page_reloads_ <= 0 || !first_page_pending()) return;
  --first_page_reloads_;
  navigate_now(config_.url);
  // A load started right after the cancelled one may stall as well: it is tried again.
  gio::run_after(kFirstPageRetry, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reload_first_page();
  });
}

void ChromiumWindow::on_request_paused(const Json& params) {
  const std::string id = params.value("requestId", std::string());
  const std::string url = params["request"].value("url", std::string());
  if (is_bytes_request(url)) {
    shell_->pipe()->send("Fetch.fulfillRequest",
                         byte_replies_.answer(params, target_id_, committed_url_), session_id_);
    return;
  }
  const bool top_document = params.value("frameId", std::string()) == target_id_ &&
                            params.value("resourceType", std::string()) == "Document";
  if (is_embedded_origin(url)) {
    // The embedded files, and nothing else, in every window; nothing under their origin
    // reaches the network.
    auto file = shell_->embedded_file(program_address(url));
    Json answer{{"requestId", id}, {"responseCode", 404}};
    if (top_document && (!file || !policy_.allow_navigation(url))) {
      answer["responseCode"] = 204;  // the page stays
    } else if (file) {
      const bool html = common::url_parse(url)->path.ends_with(".html");
      answer["responseCode"] = 200;
      answer["responseHeaders"] = Json::array(
          {{{"name", "Content-Type"}, {"value", html ? "text/html" : "application/octet-stream"}}});
      answer["body"] = base64(*file);
    }
    shell_->pipe()->send("Fetch.fulfillRequest", answer, session_id_);
    return;
  }
  const bool allow =
      params.value("frameId", std::string()) != target_id_ || policy_.allow_navigation(url);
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
  if (open.is_array() && open.size() == 3 && open[0] == "open" && open[1].is_string() &&
      open[2].is_boolean()) {
    // Any frame of the window may ask for a new window; the window's policy decides, knowing
    // whether a frame asked (the browser says which document called) and whether the user's
    // input is behind it.
    policy_.open_new_window(
        open[1].get<std::string>(),
        NavigationFacts{.user_gesture = open[2].get<bool>(), .maybe_frame = !top_level});
    return;
  }
  // The browser says which document called: its frame and so whether it is the top-level one,
  // and the address that committed in it.
  CallerIdentity caller{config_.label, top_level, program_address(committed_url_), error_page_};
  shell_->handle_page_call(*this, context_id, std::move(caller),
                           params.value("payload", std::string()));
}

void ChromiumWindow::on_renderer_gone() {
  // The page's documents went with it; the target stays, and a navigation starts a renderer.
  contexts_.clear();
  byte_replies_.clear();
  if (config_.on_page_process_gone) fatal_on_exception([&] { config_.on_page_process_gone(); });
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
    return program_address(committed_url_);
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
      // Also asked of the window manager: a browser that still takes the window for minimised
      // (it was held until a moment ago) does nothing on its own.
      if (!x->is_held(xid_)) x->minimize(xid_);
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

}  // namespace ql::platform::chromium
