/*
 * Decides where main-window navigations go. Embedded and inline schemes and known hosts load in
 * place, and the site's root page re-navigates the main window to the start URL. Everything else
 * is refused and, when the scheme and the opener gate allow it, handed to the system; permission
 * requests are answered from a fixed list.
 */
#include "app/policies.h"

#include <thread>

#include "app/base_url.h"
#include "app/system_opener.h"
#include "manifest/deployment.h"

namespace ql::app {

namespace m = ql::manifest;

bool may_open_with_system(const common::Url& url) {
  return url.scheme == "http" || url.scheme == "https" || url.scheme == "mailto" ||
         url.scheme == "tel";
}

void open_externally(const AppHandle& app, const common::Url& url,
                     const platform::NavigationFacts& facts) {
  if (!may_open_with_system(url)) return;
  auto gate = app->state<SystemOpenerGate>();
  // Both the scheme check and the gate's admit must pass; without a gate, nothing is opened.
  if (gate && gate->admit(facts)) (void)app->open_with_system(url.href);
}

bool allow_navigation(const AppHandle& app, const common::Url& url,
                      const platform::NavigationFacts& facts) {
  const std::string_view scheme = url.scheme;
  if (scheme == platform::kEmbeddedPageScheme || scheme == "about" || scheme == "data" ||
      scheme == "blob") {
    return true;
  }
  const std::string_view host = url.host ? std::string_view(*url.host) : std::string_view();
  if (host == m::kLoopbackHost) {
    const std::string base = base_url();
    const std::string loopback_origin = "http://" + std::string(m::kLoopbackHost);
    if (base.size() >= loopback_origin.size() && base.starts_with(loopback_origin)) return true;
  } else if (host == m::kEmbeddedHost || host == m::kChatHost || host == m::kSignInHost ||
             host == m::kIdentityProviderHost) {
    return true;
  }
  // The site's root is refused, and the main window is re-navigated on a detached thread, so this
  // callback returns first.
  if ((host == m::kSiteHost || host == m::kSiteHostWww) && (url.path == "/" || url.path.empty())) {
    std::thread(navigate_main_window, app).detach();
    return false;
  }
  open_externally(app, url, facts);
  return false;
}

void on_main_new_window(const AppHandle& app, const common::Url& url,
                        const platform::NavigationFacts& facts) {
  open_externally(app, url, facts);
}

platform::PermissionAnswer on_main_permission_request(platform::PermissionKind kind) {
  using K = platform::PermissionKind;
  // Only these five kinds are allowed; every other kind gets the web view's default answer.
  switch (kind) {
    case K::kMicrophone:
    case K::kCamera:
    case K::kNotifications:
    case K::kClipboardRead:
    case K::kAutoplay:
      return platform::PermissionAnswer::kAllow;
    default:
      return platform::PermissionAnswer::kDefault;
  }
}

void navigate_main_window(AppHandle app) {
  auto main = app->get_webview_window("main");
  auto url = common::url_parse(build_start_url());
  // Nothing happens when the window is missing or the start URL does not parse.
  if (main && url) (void)main->webview_navigate(*url);
}

}  // namespace ql::app
