/*
 * Runs the program's windows on one browser process, with every browser and X11 decision taken on
 * the main thread. start() builds the page channel and the browser session, whose events come back
 * through on_browser_event and are routed to a window by session id, or otherwise handled by
 * target id. A window is built entirely on the main thread (open_window), or, from another thread,
 * by asking the running browser on the main thread and waiting for the attach off it
 * (build_beside_main); in both cases the window's first page carries a nonce that identifies it.
 * `windows_` is guarded by `windows_lock_`, while `opening_`, `held_attaches_` and `reopening_`
 * are touched only on the main thread. When a window's target goes or the browser closes,
 * ask_to_keep chooses between bringing the window back (reopen and claim_reopened, or relaunch)
 * and destroying it.
 */
#include "platform/shell/chromium/shell_chromium.h"

#include <algorithm>
#include <iostream>

#include "common/random_hex.h"
#include "common/text.h"
#include "platform/shell/chromium/page_scripts_chromium.h"
#include "platform/shell/chromium/page_transport_chromium.h"

namespace ql::platform::chromium {

namespace {

using common::Json;
using gio::fatal_on_exception;

// Everything but letters and digits percent-encoded, so the URL reads the same everywhere.
std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Letters, digits and '-' pass through unchanged. Every other byte, including each byte of a
    // multi-byte UTF-8 character, becomes '%' followed by its hex in upper case.
    if (g_ascii_isalnum(c) || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      common::append_hex(out, c, common::HexCase::kUpper);
    }
  }
  return out;
}

std::string colour_hex(const Rgba& c) {
  std::string text = "#";
  // Only r, g and b are written; the alpha channel is left out of the CSS colour.
  for (std::uint8_t channel : {c.r, c.g, c.b}) common::append_hex(text, channel);
  return text;
}

}  // namespace

// is_main_thread() compares against the thread that constructs the shell, so the shell must be
// constructed on the thread that later calls run().
ChromiumShell::ChromiumShell(std::vector<std::string> args, std::string browser,
                             ShellBuilder builder, ShellContext context)
    : args_(std::move(args)),
      browser_(std::move(browser)),
      builder_(std::move(builder)),
      context_(std::move(context)),
      main_thread_(std::this_thread::get_id()),
      services_(context_, builder_) {}

void ChromiumShell::start() {
  // The handler is copied into the channel's callback. With no handler, every call yields false;
  // an exception thrown by the handler goes to fatal_on_exception.
  auto handler = builder_.command_handler;
  channel_ = std::make_unique<PageChannel>(
      *this, context_.access_check,
      [handler](PageCall call) {
        return handler && fatal_on_exception([&] { return handler(std::move(call)); });
      },
      context_.asset_paths);
  // The two browser callbacks hold only a weak reference, so an event that arrives after the shell
  // is gone is dropped. The X11 callback captures the raw pointer.
  std::weak_ptr<Shell> weak = weak_from_this();
  session_ = std::make_unique<BrowserSession>(
      browser_, context_.app_id,
      [weak](const Json& message) {
        if (auto self = std::static_pointer_cast<ChromiumShell>(weak.lock()))
          self->on_browser_event(message);
      },
      [weak] {
        if (auto self = std::static_pointer_cast<ChromiumShell>(weak.lock()))
          self->on_browser_closed();
      },
      [this](XWindowChange change, XWindowId w) { on_x11(change, w); });
}

std::shared_ptr<WebviewWindow> ChromiumShell::get_webview_window(std::string_view label) {
  std::lock_guard g(windows_lock_);
  // find() with a string_view works because `windows_` uses the transparent std::less<>.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<WebviewWindow>, std::string> ChromiumShell::webview_window_build(
    WindowConfig config) {
  // From another thread the window is first built beside the main thread. When no browser runs,
  // that yields nothing, and the whole build runs on the main thread, with the caller waiting.
  if (!is_main_thread()) {
    if (auto built = build_beside_main(config)) return std::move(*built);
  }
  return call_on_main([this, config = std::move(config)]() mutable
                      -> std::expected<std::shared_ptr<WebviewWindow>, std::string> {
    {
      std::lock_guard g(windows_lock_);
      // Checked before anything is created, so a duplicate label opens no browser window.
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

std::optional<std::expected<std::shared_ptr<WebviewWindow>, std::string>>
ChromiumShell::build_beside_main(const WindowConfig& config) {
  using Built = std::expected<std::shared_ptr<WebviewWindow>, std::string>;
  struct Opening {
    std::shared_ptr<ChromiumWindow> window;
    FirstPage page;
  };
  // The main-thread step does four things: it checks the label, makes sure a browser runs, asks it
  // for the window, and records the nonce. The later wait then happens off the main thread.
  auto opening = call_on_main([&]() -> std::optional<std::expected<Opening, std::string>> {
    {
      std::lock_guard g(windows_lock_);
      if (windows_.contains(config.label))
        return std::unexpected("a webview with label `" + config.label + "` already exists");
    }
    if (!session_->running()) return std::nullopt;  // the browser starts on the main thread
    auto page = first_page(config);
    if (!page) return std::unexpected(page.error());
    // Asked on the main thread (the process must end with the program); only the wait for
    // the window is off it.
    if (auto asked = session_->ask_for_window(page->url, page->nonce, config); !asked)
      return std::unexpected(asked.error());
    // While `opening_` is non-empty, on_browser_event holds unknown attached targets instead of
    // dismissing them, since one of them may be this window's.
    opening_.insert(page->nonce);
    return Opening{std::make_shared<ChromiumWindow>(this, config), *page};
  });
  if (!opening) return std::nullopt;
  if (!*opening) return Built(std::unexpected(opening->error()));
  Opening& o = **opening;
  // The browser takes its time to make a window (long on a busy machine); the main thread
  // meanwhile goes on with the pages' calls.
  auto attached = session_->await_attached(o.page.nonce);
  std::optional<std::string> target;
  if (attached) target = attached->first;
  return call_on_main([&]() -> Built {
    opening_.erase(o.page.nonce);
    // Held targets are sorted out only when no other window is still on its way. This window's own
    // target and targets already owned by a window are skipped; the rest are forgotten and
    // dismissed.
    if (opening_.empty()) {
      // The targets that came meanwhile and are no window's.
      for (const Json& params : std::exchange(held_attaches_, {})) {
        const std::string held = params["targetInfo"].value("targetId", std::string());
        if (held == target || window_of_target(held)) continue;
        session_->forget_attached(held);
        session_->dismiss(params);
      }
    }
    if (!attached) return std::unexpected(std::string("the browser opened no window"));
    {
      std::lock_guard g(windows_lock_);
      // Checked again because another build may have taken the label during the wait. The browser
      // window just made is then closed.
      if (windows_.contains(config.label)) {
        session_->close_target(*target);
        return std::unexpected("a webview with label `" + config.label + "` already exists");
      }
    }
    if (auto done = o.window->attach(attached->first, attached->second, o.page.nonce); !done)
      return std::unexpected(done.error());
    std::lock_guard g(windows_lock_);
    windows_[o.window->label()] = o.window;
    return o.window;
  });
}

std::expected<std::shared_ptr<TrayIcon>, std::string> ChromiumShell::tray_build(
    platform::TrayConfig config) {
  return call_on_main([this, config = std::move(config)]() mutable {
    return services_.tray_build(std::move(config));
  });
}

std::expected<void, std::string> ChromiumShell::notification_show(std::string title,
                                                                  std::string body) {
  // Posted without waiting, so success is reported before the notification is shown.
  run_on_main_thread([this, title = std::move(title), body = std::move(body)] {
    services_.notification_show(title, body);
  });
  return {};
}

std::vector<std::string> ChromiumShell::page_scripts() const {
  return instantiate_page_scripts(context_.page_scripts, transport_script());
}

void ChromiumShell::handle_page_call(ChromiumWindow& window, std::int64_t context_id,
                                     CallerIdentity caller, const std::string& payload) {
  auto message = parse_page_message(payload);
  // A payload that does not parse gets no reply at all.
  if (!message) return;
  std::weak_ptr<ChromiumWindow> weak = window.shared_from_this();
  const std::string session = window.session();
  // The sink may run on any thread and always hops to the main thread. A reply is dropped if the
  // window is gone, or if its session changed, for example after a reattach, because its context
  // id would belong to the old page.
  auto sink = [this, weak, session, context_id, id = message->id](EncodedReply reply) {
    // Encoded where the answer is made, off the main thread when it is made there.
    run_on_main_thread([this, weak, session, context_id, id,
                        value = reply_value(std::move(reply))]() mutable {
      auto w = weak.lock();
      if (!w || w->session() != session || !pipe()) return;
      // Byte results are kept by the window, and the reply script refers to them by address
      // instead of carrying them inline.
      auto address = value.bytes ? w->keep_bytes(value.value) : std::nullopt;
      pipe()->send("Runtime.evaluate",
                   {{"expression", reply_script(id, value, address)}, {"contextId", context_id}},
                   session);
    });
  };
  // A call that announces a large argument is checked against the channel first. If allowed, only
  // go_script is sent, and the page follows up with the argument, so this message itself is not
  // received.
  if (message->offered_size) {
    // Large arguments cross the browser only for a call the channel would take.
    if (auto refused = channel_->refusal(caller, message->command, *message->offered_size)) {
      sink(encode_reply(Reply::reject(std::move(*refused))));
    } else {
      pipe()->send("Runtime.evaluate",
                   {{"expression", go_script(message->id)}, {"contextId", context_id}}, session);
    }
    return;
  }
  channel_->receive(std::move(caller), message->request(), sink);
}

std::optional<Bytes> ChromiumShell::embedded_file(const std::string& url) const {
  // Returns nothing before start() creates the channel, when there is no asset getter, or when the
  // URL is not one of the embedded pages; the lookup uses the parsed path.
  if (!channel_ || !context_.asset_get || !channel_->is_embedded_page(url)) return std::nullopt;
  auto parsed = common::url_parse(url);
  return parsed ? context_.asset_get(parsed->path) : std::nullopt;
}

std::expected<ChromiumShell::FirstPage, std::string> ChromiumShell::first_page(
    const WindowConfig& config) {
  // The first page names the window: its title finds the X window, its URL the page target.
  auto random = common::random_hex(8);
  if (!random) return std::unexpected("no random numbers for the window's name: " + random.error());
  const std::string nonce = "ql-window-" + *random;
  // The nonce becomes the document title, which is how find_x_window locates the X window by name.
  std::string page = "<title>" + nonce + "</title>";
  if (config.background)
    page += "<style>html{background:" + colour_hex(*config.background) + "}</style>";
  // The markup is percent-encoded so it survives inside the data: URL. Letters, digits and '-'
  // stay literal, so the nonce appears unchanged in the URL and claim_reopened can find it there.
  return FirstPage{nonce, "data:text/html," + percent_encoded(page)};
}

std::expected<void, std::string> ChromiumShell::open_window(ChromiumWindow& window) {
  auto page = first_page(window.config());
  if (!page) return std::unexpected(page.error());
  // On the main thread the target comes straight back from open_page, with no separate wait for
  // the attach.
  auto target = session_->open_page(page->url, page->nonce, window.config());
  if (!target) return std::unexpected(target.error());
  return window.attach(target->target_id, target->session_id, page->nonce);
}

std::shared_ptr<ChromiumWindow> ChromiumShell::window_of_session(const std::string& session_id) {
  // Browser-level messages have no session id; they match no window, not even one whose own
  // session is still empty.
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
  // Messages of a window's session go to that window; only browser-level messages go on to the
  // cases below.
  if (auto window = window_of_session(session)) {
    window->on_event(method, params);
    return;
  }
  if (method == "Target.attachedToTarget") {
    // Claim order for a new target: the session's keeper, then a reopened window, then a target
    // already owned. A target held while a build is in flight waits. Anything else is forgotten
    // and dismissed.
    if (session_->claim_keeper(params) || claim_reopened(params)) return;
    const std::string target = params["targetInfo"].value("targetId", std::string());
    if (window_of_target(target)) {
      session_->forget_attached(target);
      return;
    }
    // While a window is on its way (build_beside_main), a new target may be its own, which it
    // claims itself: the others wait until it is built.
    if (!opening_.empty()) {
      held_attaches_.push_back(params);
      return;
    }
    session_->forget_attached(target);
    session_->dismiss(params);
  } else if (method == "Target.targetCreated") {
    const Json& info = params["targetInfo"];
    // Devtools targets are closed as soon as they appear.
    if (info.value("url", std::string()).starts_with("devtools://"))
      session_->close_target(info.value("targetId", std::string()));
  } else if (method == "Target.targetInfoChanged") {
    const Json& info = params["targetInfo"];
    if (auto window = window_of_target(info.value("targetId", std::string()))) {
      (void)window;  // titles come from the window's own title watch
    }
  } else if (method == "Target.targetCrashed") {
    if (auto window = window_of_target(params.value("targetId", std::string())))
      window->on_renderer_gone();
  } else if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
    // Only targetDestroyed tells the session the target is gone; both events end the window that
    // owns the target.
    if (method == "Target.targetDestroyed")
      session_->on_target_gone(params.value("targetId", std::string()));
    if (auto window = window_of_target(params.value("targetId", std::string())))
      on_window_gone(window);
  }
}

void ChromiumShell::on_window_gone(const std::shared_ptr<ChromiumWindow>& window) {
  // Both a destroy and a detach can arrive for one target; a window that is no longer alive is
  // left alone.
  if (!window->alive()) return;
  window->detach();
  if (ask_to_keep(*window)) {
    // If the running browser cannot be asked again, the whole browser is restarted for the windows
    // that must live on.
    if (!reopen(window)) relaunch();
    return;
  }
  // The destroyed event is raised while the window is still in the table, and only then is it
  // removed.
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
  // The handler keeps the window by calling the event's callback, which sets `prevented`;
  // keep_on_close then records the choice.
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
  // Every window is detached and asked first, so relaunch can sort them by wants_to_live.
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
  // reopening_ is cleared because its requests went to the old browser. Its pending timers then
  // erase nothing and do not relaunch a second time.
  session_->stop();
  reopening_.clear();
  for (auto& w : keep) {
    auto fresh = successor(w);
    if (auto opened = open_window(*fresh); !opened) {
      // A window that fails to open is logged and left out of the table, so it is gone without a
      // destroyed event.
      std::cerr << "window " << fresh->label() << ": " << opened.error() << std::endl;
      continue;
    }
    std::lock_guard g(windows_lock_);
    windows_[fresh->label()] = fresh;
  }
}

std::shared_ptr<ChromiumWindow> ChromiumShell::successor(
    const std::shared_ptr<ChromiumWindow>& old) {
  const std::string url = old->last_url();
  WindowConfig config = old->config();
  config.visible = false;
  // The successor reopens at the last committed address; with none, it uses the configured one.
  if (!url.empty()) config.url = url;
  auto fresh = std::make_shared<ChromiumWindow>(this, std::move(config));
  // The successor raises its events through the old window's handler, so the program's handler
  // keeps receiving them.
  fresh->window_on_event([old](WindowEvent& e) { old->raise(e); });
  return fresh;
}

bool ChromiumShell::reopen(const std::shared_ptr<ChromiumWindow>& old) {
  if (!session_->running()) return false;
  auto fresh = successor(old);
  auto page = first_page(fresh->config());
  if (!page) return false;
  if (auto asked = session_->ask_for_window(page->url, page->nonce, fresh->config()); !asked) {
    std::cerr << "window " << fresh->label() << ": " << asked.error() << std::endl;
    return false;
  }
  reopening_[page->nonce] = fresh;
  std::weak_ptr<Shell> weak = weak_from_this();
  // If no target has claimed the nonce after kAttachTimeout, the window is brought back by a fresh
  // browser. The erase count keeps an already claimed window from triggering this.
  gio::run_after(kAttachTimeout, [weak, nonce = page->nonce] {
    auto self = std::static_pointer_cast<ChromiumShell>(weak.lock());
    if (self && self->reopening_.erase(nonce) > 0) self->relaunch();
  });
  return true;
}

bool ChromiumShell::claim_reopened(const Json& params) {
  const Json& info = params["targetInfo"];
  const std::string url = info.value("url", std::string());
  auto it = std::find_if(reopening_.begin(), reopening_.end(), [&](const auto& entry) {
    // A target is matched by its URL containing the nonce, which the first page's data: URL
    // carries literally.
    return url.find(entry.first) != std::string::npos;
  });
  if (it == reopening_.end()) return false;
  const std::string nonce = it->first;
  auto fresh = std::move(it->second);
  reopening_.erase(it);
  const std::string target = info.value("targetId", std::string());
  session_->forget_attached(target);
  // Once matched, the target counts as claimed even if attach fails. It is then closed, and the
  // window is not added.
  if (auto done = fresh->attach(target, params.value("sessionId", std::string()), nonce); !done) {
    std::cerr << "window " << fresh->label() << ": " << done.error() << std::endl;
    session_->close_target(target);
    return true;
  }
  std::lock_guard g(windows_lock_);
  windows_[fresh->label()] = fresh;
  return true;
}

void ChromiumShell::on_x11(XWindowChange change, XWindowId xid) {
  std::vector<std::shared_ptr<ChromiumWindow>> all;
  {
    std::lock_guard g(windows_lock_);
    for (auto& [label, w] : windows_) all.push_back(w);
  }
  for (auto& w : all) {
    // A change of active window goes to every window, each of which compares itself with the new
    // one. Other changes go only to the window with that X id.
    if (change == XWindowChange::kActiveWindow || w->xid() == xid) w->on_x11(change);
  }
}

int ChromiumShell::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  gio::run_setup_when_loop_starts(*this, builder_);
  g_main_loop_run(loop_);
  // Read after app_exit has stored the code and quit the loop; it stays 0 if the loop ends
  // otherwise.
  return exit_code_.load();
}

}  // namespace ql::platform::chromium
