#include "manifest/app_context.h"

namespace ql::manifest {

namespace {

// Creates `window.QLNative` in the top-level document. Calls travel to the native side as
// script messages carrying the per-start key, which lives only in this closure: frames inside
// the page can reach the message handler too, but not the key, so their calls are refused.
// Replies come back as {"ok": value} / {"bytes": base64} / {"err": value}.
constexpr std::string_view kCore = R"JS((function () {
  if (window.top !== window || window.QLNative) return;
  var key = "@@QL_PAGE_KEY@@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.qlnative;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }
  function fromBase64(text) {
    var s = atob(text), bytes = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
    return bytes.buffer;
  }
  function invoke(command, args) {
    var message = { key: key, cmd: String(command) };
    if (args instanceof ArrayBuffer) {
      message.raw = toBase64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      message.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      message.args = JSON.stringify(args === undefined ? {} : args);
    }
    return post(message).then(function (reply) {
      var r = JSON.parse(reply);
      if ("bytes" in r) return fromBase64(r.bytes);
      if ("err" in r) throw r.err;
      return r.ok;
    }, function (error) {
      throw String(error && error.message !== undefined ? error.message : error);
    });
  }
  // The service members attach themselves later, so the object stays extensible; what is
  // there cannot be replaced.
  var api = {};
  Object.defineProperty(api, "invoke", { value: invoke, writable: false, configurable: false, enumerable: true });
  Object.defineProperty(window, "QLNative", { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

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

PageApiScripts page_api_scripts() { return {kCore, kAutostart, kNotification, kOpener}; }

}  // namespace ql::manifest
