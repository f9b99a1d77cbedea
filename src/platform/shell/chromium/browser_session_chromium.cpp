#include "platform/shell/chromium/browser_session_chromium.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>

#include "common/random_hex.h"
#include "platform/shell/chromium/browser_launch_chromium.h"
#include "platform/shell/gio/glib_handles.h"
#include "platform/shell/gio/main_thread.h"

namespace ql::platform::chromium {

namespace {

using namespace std::chrono_literals;
using common::Json;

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

}  // namespace

BrowserSession::BrowserSession(std::string browser, std::string app_id, EventHandler on_event,
                               std::function<void()> on_closed, X11Handler on_x11)
    : browser_(std::move(browser)),
      app_id_(std::move(app_id)),
      on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)),
      on_x11_(std::move(on_x11)) {}

BrowserSession::~BrowserSession() {
  stop();
  // Their watches point here: the processes, killed by `stop`, are reaped now.
  for (const auto& [pid, watch] : handovers_) {
    g_source_remove(watch);
    ::waitpid(pid, nullptr, 0);
  }
  if (x11_source_ != 0) g_source_remove(x11_source_);
}

std::expected<void, std::string> BrowserSession::launch(const std::string& first_url,
                                                        const std::string& nonce,
                                                        const WindowConfig& config) {
  auto profile = private_profile_dir(app_id_);
  if (!profile) return std::unexpected("browser profile: " + profile.error());
  profile_ = *profile;
  BrowserOptions options;
  options.user_data_dir = *profile;
  options.first_url = first_url;
  options.extra_args = config.browser_args;
  options.running_as_root = ::geteuid() == 0;
  options.window_width = static_cast<int>(config.inner_width);
  options.window_height = static_cast<int>(config.inner_height);
  const int generation = ++*generation_;
  auto pipe = DevtoolsPipe::launch(
      // The browser keeps off the session bus: the program's own services use it, and the
      // browser must not end or stall when the bus goes away.
      BrowserLaunch{browser_, browser_args(options), {"DBUS_SESSION_BUS_ADDRESS=disabled:"}},
      [this, current = generation_, generation, on_event = on_event_](const Json& message) {
        if (message.value("method", std::string()) == "Target.attachedToTarget") {
          const Json& p = message["params"];
          const Json& info = p["targetInfo"];
          std::lock_guard g(attached_lock_);
          attached_[info.value("targetId", std::string())] =
              Attached{p.value("sessionId", std::string()), info.value("url", std::string()),
                       info.value("openerId", std::string()), info.value("type", std::string())};
          attached_changed_.notify_all();
        }
        gio::invoke_on_main_context([current, generation, on_event, message] {
          if (*current == generation) on_event(message);
        });
      },
      [current = generation_, generation, on_closed = on_closed_] {
        gio::invoke_on_main_context([current, generation, on_closed] {
          if (*current == generation) on_closed();
        });
      });
  if (!pipe) return std::unexpected("browser: " + pipe.error());
  pipe_ = std::move(*pipe);
  if (!x11_) {
    x11_ = X11Windows::open(on_x11_);
    if (x11_) x11_source_ = attach_x11_source(*x11_);
  }
  // The browser's windows are watched from its start: a window that starts hidden never
  // reaches the screen (the browser maps its app window at once, and a minimise only lands
  // after the window manager has shown it), nor does any window of the browser's own. The
  // browser takes far longer to make its first window than this takes. The first window is held
  // also when it starts shown: closed before the keeper is there, it would end the browser.
  if (x11_) {
    x11_->watch_browser(pipe_->pid());
    x11_->expect(nonce, X11Windows::Arrival::kHidden);
  }
  auto attached =
      pipe_->call("Target.setAutoAttach",
                  {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
                  kAttachTimeout);
  if (!attached) return std::unexpected("browser: " + attached.error());
  pipe_->send("Target.setDiscoverTargets", {{"discover", true}});
  return {};
}

std::expected<BrowserSession::PageTarget, std::string> BrowserSession::open_page(
    const std::string& first_url, const std::string& nonce, const WindowConfig& config) {
  const bool launching = !pipe_;
  if (launching) {
    if (auto launched = launch(first_url, nonce, config); !launched)
      return std::unexpected(launched.error());
  } else if (auto asked = ask_for_window(first_url, nonce, config); !asked) {
    return std::unexpected(asked.error());
  }
  auto found = await_attached(nonce);
  if (!found) return std::unexpected(std::string("the browser opened no window"));
  // Asked for once the first window's page is on its way, which it does not hold up.
  if (launching) keep_running();
  return PageTarget{found->first, found->second};
}

std::expected<void, std::string> BrowserSession::ask_for_window(const std::string& first_url,
                                                                const std::string& nonce,
                                                                const WindowConfig& config) {
  if (!pipe_) return std::unexpected(std::string("new window: the browser does not run"));
  expect_window(nonce, config);
  // Its window is found by the nonce in its address.
  std::vector<std::string> command = {browser_};
  for (std::string& a : app_window_args(profile_, first_url, ::geteuid() == 0))
    command.push_back(std::move(a));
  std::vector<gchar*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Off the session bus, as the browser itself.
  gio::GStrvPtr env(
      g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE));
  gio::GErrorSlot error;
  GPid pid = 0;
  // Ends with the program (the main thread, which spawns it) even when that is killed.
  pid_t parent = ::getpid();
  if (!g_spawn_async(
          nullptr, argv.data(), env.get(),
          static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL |
                                   G_SPAWN_DO_NOT_REAP_CHILD),
          [](gpointer data) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != *static_cast<pid_t*>(data)) ::_exit(1);
          },
          &parent, &pid, error.out())) {
    return std::unexpected(std::string("new window: ") + error.message());
  }
  handovers_[pid] = g_child_watch_add(
      pid,
      [](GPid pid, gint, gpointer data) {
        static_cast<std::map<GPid, guint>*>(data)->erase(pid);
        g_spawn_close_pid(pid);
      },
      &handovers_);
  return {};
}

void BrowserSession::expect_window(const std::string& nonce, const WindowConfig& config) {
  if (x11_)
    x11_->expect(nonce,
                 config.visible ? X11Windows::Arrival::kShown : X11Windows::Arrival::kHidden);
}

std::optional<std::pair<std::string, std::string>> BrowserSession::await_attached(
    const std::string& nonce) {
  auto found = wait_attached(nonce);
  if (!found) return std::nullopt;
  forget_attached(found->first);
  return std::pair{found->first, found->second.session_id};
}

std::optional<std::pair<std::string, BrowserSession::Attached>> BrowserSession::wait_attached(
    const std::string& url_part) {
  std::unique_lock g(attached_lock_);
  std::optional<std::pair<std::string, Attached>> found;
  attached_changed_.wait_for(g, kAttachTimeout, [&] {
    for (auto& [id, a] : attached_) {
      if (a.url.find(url_part) != std::string::npos) {
        found = std::pair{id, a};
        return true;
      }
    }
    return false;
  });
  return found;
}

void BrowserSession::forget_attached(const std::string& target_id) {
  std::lock_guard g(attached_lock_);
  attached_.erase(target_id);
}

void BrowserSession::dismiss(const Json& params) {
  const Json& info = params["targetInfo"];
  const std::string target = info.value("targetId", std::string());
  const std::string sid = params.value("sessionId", std::string());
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
  let_run(sid);
}

void BrowserSession::let_run(const std::string& sid) {
  pipe_->send("Runtime.runIfWaitingForDebugger", Json::object(), sid);
  pipe_->send("Target.detachFromTarget", {{"sessionId", sid}});
}

void BrowserSession::keep_running() {
  keeper_target_.clear();
  auto random = common::random_hex(8);
  // Without a display nothing would keep the keeper off the screen.
  if (!x11_ || !random) {
    keeper_settled();
    return;
  }
  keeper_nonce_ = "ql-keeper-" + *random;
  WindowConfig hidden;
  hidden.visible = false;
  if (!ask_for_window("data:text/html," + keeper_nonce_, keeper_nonce_, hidden)) {
    keeper_settled();
    return;
  }
  // A window that starts shown is not held back for long.
  gio::run_after(kKeeperTimeout, [this, current = generation_, generation = generation_->load()] {
    if (*current == generation) keeper_settled();
  });
}

void BrowserSession::keeper_settled() {
  keeper_settled_ = true;
  for (auto& task : std::exchange(after_keeper_, {})) task();
}

void BrowserSession::after_keeper(std::function<void()> task) {
  if (keeper_settled_ || !pipe_) {
    task();
    return;
  }
  after_keeper_.push_back(std::move(task));
}

bool BrowserSession::claim_keeper(const Json& params) {
  const Json& info = params["targetInfo"];
  if (keeper_nonce_.empty() ||
      info.value("url", std::string()).find(keeper_nonce_) == std::string::npos)
    return false;
  keeper_target_ = info.value("targetId", std::string());
  forget_attached(keeper_target_);
  let_run(params.value("sessionId", std::string()));
  keeper_settled();
  return true;
}

void BrowserSession::on_target_gone(const std::string& target_id) {
  if (pipe_ && !keeper_target_.empty() && target_id == keeper_target_) keep_running();
}

void BrowserSession::stop() {
  ++*generation_;
  pipe_.reset();
  // A second process still on its way would find no browser and become one.
  for (const auto& [pid, watch] : handovers_) ::kill(pid, SIGKILL);
  keeper_nonce_.clear();
  keeper_target_.clear();
  keeper_settled_ = false;
  after_keeper_.clear();
  std::lock_guard g(attached_lock_);
  attached_.clear();
}

}  // namespace ql::platform::chromium
