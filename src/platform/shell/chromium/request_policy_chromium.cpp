/*
 * Maps URLs between the browser's embedded http origin and the program's page scheme, derives the
 * origin of http(s) URLs, and applies a window's permission, navigation and new-window policy.
 * `rest_at` underlies both address mappings. `RequestPolicy::load_permissions` fills the allowed
 * browser permissions from the configured callback; `grant_for` then offers them once per origin,
 * while navigation and new-window requests go to the configured callbacks through
 * `fatal_on_exception`.
 */
#include "platform/shell/chromium/request_policy_chromium.h"

#include "common/url.h"
#include "platform/shell/gio/main_thread.h"
#include "platform/shell/page_call.h"

namespace ql::platform::chromium {

using gio::fatal_on_exception;

namespace {

// The address after the origin ("/index.html?x#y") of a URL at `origin` exactly, or nothing.
std::optional<std::string> rest_at(const std::string& url, std::string_view scheme,
                                   std::string_view host) {
  auto parsed = common::url_parse(url);
  // Only an exact match counts: same scheme and host, no port and no user name or password.
  if (!parsed || parsed->scheme != scheme || parsed->host != host || parsed->port ||
      !parsed->username.empty() || !parsed->password.empty()) {
    return std::nullopt;
  }
  const std::string origin = std::string(scheme) + "://" + std::string(host);
  if (!parsed->href.starts_with(origin)) return std::nullopt;
  return parsed->href.substr(origin.size());
}

constexpr std::string_view kEmbeddedHttpHost = kEmbeddedOrigin.substr(7);  // after "http://"

}  // namespace

bool is_embedded_origin(const std::string& url) {
  return rest_at(url, "http", kEmbeddedHttpHost).has_value();
}

std::string program_address(const std::string& url) {
  auto rest = rest_at(url, "http", kEmbeddedHttpHost);
  if (!rest) return url;
  // A URL outside the embedded origin comes back unchanged; `browser_address` below is the inverse
  // mapping.
  return std::string(kEmbeddedPageScheme) + "://" + std::string(kEmbeddedPageHost) + *rest;
}

std::string browser_address(const std::string& url) {
  auto rest = rest_at(url, kEmbeddedPageScheme, kEmbeddedPageHost);
  if (!rest) return url;
  return std::string(kEmbeddedOrigin) + *rest;
}

std::optional<std::string> origin_of(const std::string& url) {
  auto parsed = common::url_parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host)
    return std::nullopt;
  std::string origin = parsed->scheme + "://" + *parsed->host;
  if (parsed->port) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

bool is_fetch(const std::string& resource_type) {
  return resource_type == "Fetch" || resource_type == "XHR";
}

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
      // One permission kind can map to several browser names.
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

void RequestPolicy::load_permissions() {
  if (!config_.on_permission_request) return;
  // Each kind from 0 through `kOther` is asked once; only `kAllow` adds its browser names.
  for (int k = 0; k <= static_cast<int>(PermissionKind::kOther); ++k) {
    const auto kind = static_cast<PermissionKind>(k);
    if (config_.on_permission_request(kind) != PermissionAnswer::kAllow) continue;
    for (std::string& p : browser_permissions(kind)) allowed_permissions_.push_back(std::move(p));
  }
}

std::optional<common::Json> RequestPolicy::grant_for(const std::string& url) {
  if (allowed_permissions_.empty()) return std::nullopt;
  auto origin = origin_of(url);
  // A failed insert means this origin was already granted, so each origin gets the grant object at
  // most once.
  if (!origin || !granted_origins_.insert(*origin).second) return std::nullopt;
  return common::Json{{"origin", *origin}, {"permissions", allowed_permissions_}};
}

bool RequestPolicy::allow_navigation(const std::string& url) const {
  if (!config_.on_navigation) return true;
  // The callback sees the program's form of the address; an address that does not parse refuses
  // the navigation.
  auto parsed = common::url_parse(program_address(url));
  return parsed &&
         fatal_on_exception([&] { return config_.on_navigation(*parsed, NavigationFacts{}); });
}

void RequestPolicy::open_new_window(const std::string& url, const NavigationFacts& facts) const {
  auto parsed = common::url_parse(url);
  // Nothing opens when the URL does not parse or no callback is set.
  if (parsed && config_.on_new_window)
    fatal_on_exception([&] { config_.on_new_window(*parsed, facts); });
}

}  // namespace ql::platform::chromium
