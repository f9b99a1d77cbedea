/*
 * Manages the single secondary window labelled "web". Opening a link reuses that window when it
 * exists; otherwise it builds the window with hooks that keep new-window requests inside it and
 * keep its title in step with the page. The title is the page title, or the host when the title is
 * empty, followed by the host.
 */
#include "app/web_window.h"

#include "manifest/deployment.h"

namespace ql::app {

namespace {
// An em dash with a space on each side.
constexpr const char* kDash = " \u2014 ";

// Empty string for a URL without a host.
std::string host_of(const common::Url& url) { return url.host.value_or(""); }
}  // namespace

std::string initial_web_title(const common::Url& url) {
  return host_of(url) + kDash + std::string(manifest::kProductName);
}

void open_web_window(AppHandle app, common::Url url) {
  // Each result is discarded, so a failed step does not stop the following ones.
  if (auto web = app->get_webview_window("web")) {
    (void)web->webview_navigate(url);
    (void)web->window_unminimize();
    (void)web->window_show();
    (void)web->window_set_focus();
    return;
  }
  platform::WindowConfig config;
  config.label = "web";
  config.url = url.href;
  config.title = initial_web_title(url);
  config.inner_width = 1100;
  config.inner_height = 800;
  config.min_inner_size = {{360, 400}};
  std::weak_ptr<platform::Shell> weak = app;
  config.on_document_title = [weak](const std::string& title) {
    if (auto app = weak.lock()) on_web_title_changed(app, title);
  };
  // The engine's navigation facts are not used for this window.
  config.on_new_window = [weak](const common::Url& requested, const platform::NavigationFacts&) {
    if (auto app = weak.lock()) on_web_new_window(app, requested);
  };
  (void)app->webview_window_build(std::move(config));
}

void on_web_new_window(const AppHandle& app, const common::Url& url) {
  // Any scheme other than http or https is dropped silently.
  if (url.scheme != "http" && url.scheme != "https") return;
  if (auto web = app->get_webview_window("web")) (void)web->webview_navigate(url);
}

void on_web_title_changed(const AppHandle& app, const std::string& title) {
  auto web = app->get_webview_window("web");
  if (!web) return;
  std::string host;
  if (auto current = web->webview_current_url()) {
    // The host comes from the web view's current URL; a missing or unparsable URL leaves it empty.
    if (auto url = common::url_parse(*current)) host = host_of(*url);
  }
  // Example: an empty title on example.org gives "example.org — example.org".
  const std::string shown = title.empty() ? host : title;
  (void)web->window_set_title(shown + kDash + host);
}

}  // namespace ql::app
