#include "platform/shell/chromium/page_scripts_chromium.h"

#include "platform/shell/page_channel.h"

namespace ql::platform::chromium {

namespace {

// Keeps the page from leaving by a close of its window: with sticky activation, a beforeunload
// that asks to stay makes the browser raise a dialog, which the shell answers. The shell arms it
// only while the window is shown: the browser brings a window with a dialog forward.
constexpr std::string_view kCloseGuard = R"JS((function () {
  var armed = false;
  Object.defineProperty(window, "__qlGuard", { value: function (on) { armed = on; } });
  addEventListener("beforeunload", function (event) {
    if (!armed || window.top !== window) return;
    event.preventDefault();
    event.returnValue = "";
  });
})();
)JS";

// Tells the shell the top-level document's title whenever it changes (through a binding that
// exists only in the guard's isolated world).
constexpr std::string_view kTitleWatch = R"JS((function () {
  var report = window.__qlTitle;
  if (window.top !== window || typeof report !== "function") return;
  var last = null;
  function check() {
    var title = document.title;
    if (title !== last) { last = title; report(title); }
  }
  new MutationObserver(check).observe(document, { subtree: true, childList: true, characterData: true });
  document.addEventListener("DOMContentLoaded", check);
  check();
})();
)JS";

// window.open never makes a browser window: the request goes to the shell, which applies the
// window's new-window policy, and the page gets null, as from a blocked popup. The request says
// whether the user's input is behind it: the document has transient activation, and no earlier
// open used the same input (the browser's own popups take one input each).
constexpr std::string_view kNewWindowScript = R"JS((function () {
  var send = window.__qlChannel;
  if (typeof send !== "function") return;
  // Frames may not call: the page API lives in the top-level document only.
  if (window.top !== window) { try { delete window.__qlChannel; } catch (e) {} }
  var stringify = JSON.stringify, URLCtor = URL, StringCtor = String, apply = Reflect.apply;
  var activation = navigator.userActivation;
  var isActive = Object.getOwnPropertyDescriptor(UserActivation.prototype, "isActive").get;
  var used = false;
  // isTrusted is an unforgeable property of each event: script cannot make its own events count.
  var input = function (event) { if (event.isTrusted === true) used = false; };
  ["keydown", "mousedown", "pointerdown", "touchend"].forEach(function (type) {
    addEventListener(type, input, true);
  });
  var base = function () { return document.baseURI; };
  var open = function (url) {
    var href = "";
    try { href = new URLCtor(url === undefined ? "" : StringCtor(url), base()).href; } catch (e) { return null; }
    var gesture = !used && apply(isActive, activation, []) === true;
    if (gesture) used = true;
    send(stringify(["open", href, gesture]));
    return null;
  };
  try { Object.defineProperty(window, "open", { value: open, writable: false, configurable: false }); } catch (e) {}
})();
)JS";

// The transport of the page API (see `page_api_core_script`): calls go out through the
// binding as a JSON header [id, command, raw], a line break, and the payload as it is (raw bytes
// as Base64), so that only the small header is ever parsed. A message longer than
// `kOfferFirstBytes` is offered first as [id, command, raw, size] with no payload: the shell
// answers a refusal at once or calls `__qlGo(id)`, which sends the held message. Answers come back
// through `__qlReply(id, kind, value)` evaluated by the shell in the calling document. Byte
// answers (kind 3) are not in the script: `value` is a single-use address in the page's own
// origin that the shell serves from memory, which the transport fetches (the browser carries the
// body to the page as it carries any response). Evaluated at document start, before any page
// script; the binding is taken and removed from the page.
constexpr std::string_view kTransport = R"JS((function () {
  var send = window.__qlChannel;
  if (typeof send !== "function") return null;
  try { delete window.__qlChannel; } catch (e) {}
  var stringify = JSON.stringify, fromCharCode = String.fromCharCode, apply = Reflect.apply;
  var encode = btoa, decode = atob, Bytes = Uint8Array, define = Object.defineProperty;
  var charCodeAt = String.prototype.charCodeAt, subarray = Uint8Array.prototype.subarray;
  var fetchFn = fetch, then = Promise.prototype.then, arrayBuffer = Response.prototype.arrayBuffer;
  var statusOf = Object.getOwnPropertyDescriptor(Response.prototype, "status").get;
  var pending = Object.create(null), held = Object.create(null), next = 1;
  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return encode(text);
  }
  function lost(done) {
    return function (e) { done(2, stringify("the reply was lost: " + e)); };
  }
  define(window, "__qlReply", { value: function (id, kind, value) {
    var done = pending[id];
    if (!done) return;
    delete pending[id];
    delete held[id];
    if (kind === 3) {
      var body = apply(then, apply(fetchFn, window, [value, { cache: "no-store", credentials: "omit" }]), [
        function (response) {
          if (apply(statusOf, response, []) !== 200) throw "status " + apply(statusOf, response, []);
          return apply(arrayBuffer, response, []);
        }]);
      apply(then, body, [function (buffer) { done(1, buffer); }, lost(done)]);
    } else if (kind === 1) {
      var text = decode(value), bytes = new Bytes(text.length);
      for (var i = 0; i < text.length; i++) bytes[i] = apply(charCodeAt, text, [i]);
      done(1, bytes.buffer);
    } else {
      done(kind, value);
    }
  } });
  define(window, "__qlGo", { value: function (id) {
    var message = held[id];
    if (message === undefined) return;
    delete held[id];
    send(message);
  } });
  return function (command, payload, done) {
    // Too large to carry: refused here, as the shell would, without crossing the browser.
    if (payload.length > @@MAX_BYTES@@) {
      done(2, stringify("invalid args for command `" + command + "`: larger than 8 MiB"));
      return;
    }
    var id = next++;
    pending[id] = done;
    var message = typeof payload === "string" ? stringify([id, command, 0]) + "\n" + payload
                                              : stringify([id, command, 1]) + "\n" + toBase64(payload);
    if (message.length <= @@OFFER_FIRST@@) { send(message); return; }
    // Large: the call is first offered by name and size alone, and goes once the shell would
    // take it (it answers a refusal at once), so refused arguments never load the browser.
    held[id] = message;
    send(stringify([id, command, typeof payload === "string" ? 0 : 1, payload.length]) + "\n");
  };
})())JS";

}  // namespace

std::string_view close_guard_script() { return kCloseGuard; }
std::string_view title_watch_script() { return kTitleWatch; }
std::string_view new_window_script() { return kNewWindowScript; }

std::string transport_script() {
  std::string transport(kTransport);
  const std::string_view mark = "@@MAX_BYTES@@";
  transport.replace(transport.find(mark), mark.size(), std::to_string(kMaxPageArgsBytes));
  const std::string_view offer = "@@OFFER_FIRST@@";
  transport.replace(transport.find(offer), offer.size(), std::to_string(kOfferFirstBytes));
  return transport;
}

}  // namespace ql::platform::chromium
