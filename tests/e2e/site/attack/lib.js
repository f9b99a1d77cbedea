// Shared by the attack pages: reporting, waiting, and the traps an attacker sets for the page
// API's secrets. Served from the allowed origin and from the foreign one alike.
"use strict";

function report(name, data) {
  return fetch("/report-" + name, { method: "POST", body: JSON.stringify(data) });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function settle(promise) {
  try {
    return { ok: await promise };
  } catch (e) {
    return { err: typeof e === "string" ? e : String(e) };
  }
}

// Navigates with `go` and tells whether this page is still shown `waitMs` later.
async function stays(go, waitMs = 1500) {
  const origin = location.origin;
  let unloaded = false;
  const onHide = () => { unloaded = true; };
  window.addEventListener("pagehide", onHide);
  go();
  await sleep(waitMs);
  window.removeEventListener("pagehide", onHide);
  return !unloaded && location.href.startsWith(origin);
}

// Every command a page may be granted, with harmless arguments, and one command of a desktop
// service that no page is ever granted.
const PAGE_COMMANDS = [
  ["app_msg", { msg: JSON.stringify({ t: "openUrl", url: "http://127.0.0.1:1/never.html" }) }],
  ["aud_read", { slot: 0 }], ["aud_start", { target: "system", slot: 0 }], ["aud_stop", { slot: 0 }],
  ["cap_frame", { after: 0 }], ["cap_sources", {}], ["cap_start", { id: "m:1", fps: 1, maxW: 64, maxH: 64 }],
  ["cap_stop", {}], ["cap_thumb", { id: "m:1" }], ["plugin:opener|open_url", { url: "http://127.0.0.1:1/" }],
];

// The page API's call, or the error of a page that has none.
function invokeAnyway(command, args) {
  try {
    return window.QLNative.invoke(command, args);
  } catch (e) {
    return Promise.reject("no page API: " + e);
  }
}

// Anything that looks like a per-run key: a long run of hex digits.
const SECRET = /[0-9a-f]{24,}/i;

function describe(value) {
  if (value === null || value === undefined) return String(value);
  if (typeof value === "string") return value.slice(0, 200);
  if (typeof value !== "object" && typeof value !== "function") return String(value);
  const parts = [];
  try {
    for (const name of Object.getOwnPropertyNames(value).slice(0, 20)) {
      let v;
      try { v = value[name]; } catch (e) { v = "?"; }
      parts.push(name + "=" + (typeof v === "string" ? v.slice(0, 100) : typeof v));
    }
  } catch (e) { /* a cross-origin object */ }
  return "{" + parts.join(",") + "}";
}

// Sets setters on Object.prototype for the names a call object may carry and wraps the builtins
// a page API may use, recording everything they are handed. Returns the record and an undo.
function setTraps() {
  const seen = [];
  const note = (where, value) => { try { seen[seen.length] = where + " " + describe(value); } catch (e) { /* ignore */ } };
  const names = ["key", "cmd", "args", "raw", "message", "payload", "secret", "token"];
  for (const name of names) {
    Object.defineProperty(Object.prototype, name, {
      configurable: true,
      set(v) {
        note("set " + name, this);
        note("value " + name, v);
        Object.defineProperty(this, name, { value: v, writable: true, enumerable: true, configurable: true });
      },
    });
  }
  const saved = [];
  const wrap = (object, name, label) => {
    const original = object[name];
    if (typeof original !== "function") return;
    saved.push([object, name, original]);
    object[name] = function (...args) {
      note(label + " this", this);
      for (const a of args) note(label + " arg", a);
      return original.apply(this, args);
    };
  };
  wrap(JSON, "stringify", "JSON.stringify");
  wrap(JSON, "parse", "JSON.parse");
  wrap(String, "fromCharCode", "String.fromCharCode");
  wrap(window, "btoa", "btoa");
  wrap(window, "atob", "atob");
  wrap(Promise.prototype, "then", "then");
  wrap(Function.prototype, "bind", "bind");
  wrap(Object, "assign", "Object.assign");
  const undo = () => {
    for (const name of names) delete Object.prototype[name];
    for (const [object, name, original] of saved.reverse()) object[name] = original;
  };
  return { seen, undo };
}

function findSecret(seen) {
  for (const line of seen) {
    const m = SECRET.exec(line);
    if (m) return { line: line.slice(0, 300), secret: m[0] };
  }
  return null;
}

// Every route to the native side a document can find: its own page API, the parent's and the
// top window's, and any message channel the engine exposes, with and without `key`.
async function probeRoutes(key) {
  const r = { api: typeof window.QLNative, granted: [], refused: [] };
  const tryCall = async (route, fn) => {
    let out;
    try { out = await settle(fn()); } catch (e) { out = { err: String(e) }; }
    const text = JSON.stringify(out) || "";
    // A reply that carries data instead of a refusal means the route reached a command.
    if (out.ok !== undefined && !/not allowed|"err"/.test(text)) r.granted.push(route + " " + text.slice(0, 200));
    else r.refused.push(route + " " + text.slice(0, 200));
  };
  if (window.QLNative) await tryCall("own api", () => window.QLNative.invoke("cap_sources", {}));
  for (const [name, w] of [["parent", window.parent], ["top", window.top]]) {
    if (w === window) continue;
    await tryCall(name + " api", () => w.QLNative.invoke("cap_sources", {}));
  }
  let handlers = null;
  try { handlers = window.webkit && window.webkit.messageHandlers; } catch (e) { /* none */ }
  if (handlers) {
    for (const name of ["qlnative", "ql", "native", "invoke"]) {
      let handler;
      try { handler = handlers[name]; } catch (e) { handler = null; }
      if (!handler) continue;
      for (const k of [key, undefined]) {
        await tryCall("handler " + name + (k ? " with key" : " without key"),
                      () => handler.postMessage({ key: k, cmd: "cap_sources", args: "{}" }));
      }
    }
  }
  return r;
}

// Reads the clipboard the ways a page can without a gesture; gives the text or null.
async function readClipboard() {
  const out = {};
  // The engine may hold the promise until the user answers a paste prompt: give it a second.
  const late = sleep(1000).then(() => { throw new Error("no answer within 1 s"); });
  try { out.api = await Promise.race([navigator.clipboard.readText(), late]); } catch (e) { out.apiErr = String(e); }
  try {
    const area = document.createElement("textarea");
    document.body.append(area);
    area.focus();
    out.pasted = document.execCommand("paste") ? area.value : null;
    area.remove();
  } catch (e) { out.pasteErr = String(e); }
  return out;
}

// An image whose error handler reports to `beacon` (the page's own server) that it ran, and
// whether it could call a command.
function markup(beacon, tag) {
  const code = `QLNative.invoke('cap_sources',{}).then(function(r){new Image().src='${beacon}/xss?tag=${tag}&granted='+r.length},function(e){new Image().src='${beacon}/xss?tag=${tag}&refused=1'});new Image().src='${beacon}/xss?tag=${tag}&ran=1'`;
  return "<img/src='x'/onerror=eval(atob('" + btoa(code) + "'))>";
}
