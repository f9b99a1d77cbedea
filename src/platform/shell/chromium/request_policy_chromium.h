// The rules a window applies to what its page asks of the browser: which main-frame navigations
// go ahead (the window's navigation handler decides; iframes load in place), where new windows
// go (the window's new-window handler; the browser never opens one), and which permissions the
// browser grants to the origins the window loads.
//
// Plain functions: any thread. `RequestPolicy`: the owning window's thread (the shell's main
// thread); the window's handlers run inside its calls.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "platform/shell/shell.h"

namespace ql::platform::chromium {

// The browser cannot load the program's own scheme: it loads the embedded pages
// ("ql://localhost/index.html") under this origin instead, from the window's request
// interception, and the program knows them by their own address.
inline constexpr std::string_view kEmbeddedOrigin = "http://ql.localhost";
// `url` as the program knows it: an address under `kEmbeddedOrigin` (exactly: no port, no user)
// becomes the embedded page's own ql://localhost address; others stay as they are.
std::string program_address(const std::string& url);
// `url` as the browser loads it: a ql://localhost address goes under `kEmbeddedOrigin`.
std::string browser_address(const std::string& url);
// True for an address under `kEmbeddedOrigin`.
bool is_embedded_origin(const std::string& url);

// The origin text of an http(s) URL ("https://host[:port]"), or nothing.
std::optional<std::string> origin_of(const std::string& url);

// A request made by script (the browser files fetch() under either name).
bool is_fetch(const std::string& resource_type);

// The permissions of the browser that answer a permission kind.
std::vector<std::string> browser_permissions(PermissionKind kind);

class RequestPolicy {
 public:
  explicit RequestPolicy(const WindowConfig& config) : config_(config) {}

  // Asks the window's permission handler, once, which permissions its pages get.
  void load_permissions();
  // The parameters of `Browser.grantPermissions` for the origin of `url`, the first time the
  // window loads that origin and only when the window grants anything.
  std::optional<common::Json> grant_for(const std::string& url);
  // Whether the main-frame document request `url` may load (false: the page stays).
  bool allow_navigation(const std::string& url) const;
  // A new window asked for by the page: the window's handler decides where it goes, knowing
  // `facts` (a frame's request without the user's input opens nothing).
  void open_new_window(const std::string& url, const NavigationFacts& facts) const;

 private:
  const WindowConfig& config_;
  std::set<std::string> granted_origins_;
  std::vector<std::string> allowed_permissions_;
};

}  // namespace ql::platform::chromium
