/*
 * Holds the page scripts that add service objects to `window.QLNative`: autostart, notification
 * and opener. Each script does nothing when `QLNative` is missing or already has its property. It
 * installs a frozen object with `defineProperty`, so the property cannot be reassigned, and
 * ignores any exception from doing so. Every method calls `api.invoke` with a name of the form
 * "plugin:<service>|<command>", which is the shape `qualified_command_name` gives for a service
 * manifest.
 */
#include "manifest/app_context.h"

#include "platform/shell/page_channel.h"

namespace ql::manifest {

namespace {

constexpr std::string_view kAutostart = R"JS((function () {
  var api = window.QLNative;
  if (!api || api.autostart) return;
  try {
    Object.defineProperty(api, "autostart", { value: Object.freeze({
      enable: function () { return api.invoke("plugin:autostart|enable", {}); },
      disable: function () { return api.invoke("plugin:autostart|disable", {}); },
      isEnabled: function () { return api.invoke("plugin:autostart|is_enabled", {}); }
    }) });
  } catch (e) {}
})();
)JS";

// Also replaces the page's `Notification` constructor with one that forwards to `notify` and
// swallows rejections. Its `permission` stays "default", and `requestPermission` falls back to
// "default" when the call is refused.
constexpr std::string_view kNotification = R"JS((function () {
  var api = window.QLNative;
  if (!api || api.notification) return;
  var notification = Object.freeze({
    isPermissionGranted: function () { return api.invoke("plugin:notification|is_permission_granted", {}); },
    requestPermission: function () { return api.invoke("plugin:notification|request_permission", {}); },
    notify: function (options) { return api.invoke("plugin:notification|notify", { options: options }); }
  });
  try { Object.defineProperty(api, "notification", { value: notification }); } catch (e) {}
  function PageNotification(title, options) {
    notification.notify(Object.assign({ title: String(title) }, options || {})).catch(function () {});
  }
  PageNotification.permission = "default";
  PageNotification.requestPermission = function () {
    return notification.requestPermission().catch(function () { return "default"; });
  };
  try { Object.defineProperty(window, "Notification", { value: PageNotification, configurable: true, writable: true }); } catch (e) {}
})();
)JS";

// A left click on a link whose target is "_blank" (or that has no target while a `<base>` gives
// one), or a Ctrl or Shift click on a link, is diverted to `open_url`. This applies only to http,
// https, mailto and tel addresses. Alt and Meta clicks, and already-handled events, are left to
// the page.
constexpr std::string_view kOpener = R"JS((function () {
  var api = window.QLNative;
  if (!api || api.opener) return;
  var opener = Object.freeze({
    openUrl: function (url) { return api.invoke("plugin:opener|open_url", { url: String(url) }); }
  });
  try { Object.defineProperty(api, "opener", { value: opener }); } catch (e) {}
  document.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    var link = event.target && event.target.closest ? event.target.closest("a[href]") : null;
    if (!link) return;
    var base = document.querySelector("base[target]");
    var target = link.target || (base ? base.target : "");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(link.href, location.href); } catch (e) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    opener.openUrl(url.href).catch(function () {});
  });
})();
)JS";

}  // namespace

PageApiScripts page_api_scripts() {
  // The three service scripts leave the page untouched until `window.QLNative` exists, and the
  // core script is listed first.
  return {platform::page_api_core_script(), kAutostart, kNotification, kOpener};
}

}  // namespace ql::manifest
