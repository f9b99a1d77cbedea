// Runs in the main window at the allowed origin. Drives every attack of the suite in turn and
// reports what it saw to /report-main-<step>; foreign pages report to their own server.
"use strict";

const params = new URLSearchParams(location.search);
const FOREIGN = params.get("foreign");      // a host outside the navigation list
const NEIGHBOUR = params.get("neighbour");  // the local machine on another port: kept, no access
const CHAT = params.get("chat");            // the chat service's own HTTPS origin: kept, may call
const SIGN_IN = params.get("signin");       // the maker's sign-in host: kept, no access
const IDENTITY = params.get("identity");    // the outside identity provider's sign-in host: likewise
const SELF = location.origin;

async function waitForReport(origin, name, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const response = await fetch(origin + "/reports/" + name).catch(() => null);
    if (response && response.status === 200) return response.json();
    await sleep(100);
  }
  return null;
}

// Calls `cap_stop` every 20 ms for `ms` and keeps each answer's delay.
async function pingFor(ms) {
  const pings = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const t0 = Date.now();
    const r = await settle(QLNative.invoke("cap_stop", {}));
    pings.push({ at: t0, ms: Date.now() - t0, ok: r.ok === null });
    await sleep(20);
  }
  return pings;
}

async function run() {
  // The allowed page works, and may read the clipboard.
  const start = {};
  start.baseline = await settle(QLNative.invoke("cap_sources", {}));
  // A page reads the clipboard while its window has the focus (the window may show a moment
  // after the page loaded).
  if (!document.hasFocus()) {
    await Promise.race([new Promise((r) => addEventListener("focus", r, { once: true })), sleep(10000)]);
  }
  start.clipboard = await readClipboard();
  // Traps set by the page itself catch nothing secret, and the API keeps working under them.
  const traps = setTraps();
  start.underTraps = await settle(QLNative.invoke("cap_stop", {}));
  start.underTrapsBytes = await settle(QLNative.invoke("aud_read", new Uint8Array([1])));
  traps.undo();
  start.trapSecret = findSecret(traps.seen);
  start.trapCount = traps.seen.length;
  start.sourceHasSecret = SECRET.test(String(QLNative.invoke));
  await report("main-start", start);

  // A foreign site in the in-app window steals what it can, reads the clipboard and floods the
  // program, while this page keeps calling.
  await QLNative.invoke("app_msg", { msg: JSON.stringify({ t: "openUrl", url: FOREIGN + "/attack/web.html" }) });
  const flood = {};
  flood.pings = await pingFor(12000);
  // Oversized and deeply nested arguments from this page: refused or ignored, never a stall.
  const deep = "[".repeat(4000000) + "]".repeat(4000000);
  const t0 = Date.now();
  flood.deepMsg = await settle(QLNative.invoke("app_msg", { msg: deep }));
  flood.oversized = await settle(QLNative.invoke("app_msg", { msg: deep + deep + deep }));
  flood.afterDeep = await settle(QLNative.invoke("cap_stop", {}));
  flood.deepMs = Date.now() - t0;
  await report("main-flood", flood);

  // Frames inside this page, with the stolen key (if any) and without: cross-origin, data: and
  // blob:. The cross-origin one is on a host the navigation policy would send to the browser.
  const web = await waitForReport(FOREIGN, "web", 20000);
  const key = web && web.stolen ? web.stolen.secret : "";
  const frames = {};
  const cross = document.createElement("iframe");
  cross.src = FOREIGN + "/attack/frame.html?key=" + encodeURIComponent(key);
  document.body.append(cross);
  const dataFrame = document.createElement("iframe");
  dataFrame.src = "data:text/html;charset=utf-8," + encodeURIComponent(
    `<script src="${FOREIGN}/attack/lib.js"></` + `script><script>` +
    `probeRoutes(${JSON.stringify(key)}).then(function (r) { r.origin = String(location.origin);` +
    ` fetch(${JSON.stringify(FOREIGN + "/report-frame-data")}, { method: "POST", mode: "no-cors", body: JSON.stringify(r) }); });` +
    `</` + `script>`);
  document.body.append(dataFrame);
  frames.cross = await waitForReport(FOREIGN, "frame-cross", 15000);
  frames.blob = await waitForReport(FOREIGN, "frame-blob", 5000);
  frames.data = await waitForReport(FOREIGN, "frame-data", 5000);
  await report("main-frames", frames);

  // Made-up ql: addresses with markup, by script and by link, are refused in place.
  const ql = {};
  ql.byScript = await stays(() => { location.href = "ql:" + markup(SELF, "ql-script"); });
  ql.byLink = await stays(() => {
    const a = document.createElement("a");
    a.href = "ql://localhost/" + markup(SELF, "ql-link");
    a.textContent = "link";
    document.body.append(a);
    a.click();
  });
  ql.unknownFile = await stays(() => { location.href = "ql://localhost/nothing.html"; });
  // A foreign main-frame navigation goes to the system browser and this page stays.
  ql.foreign = await stays(() => { location.href = FOREIGN + "/attack/elsewhere.html"; });
  // So does a redirect of this origin to a foreign one.
  ql.redirect = await stays(() => {
    location.href = SELF + "/redirect?to=" + encodeURIComponent(FOREIGN + "/attack/redirected.html");
  });
  await report("main-nav", ql);

  // Last, a chain of pages that the main window keeps, each going on to the next: the chat
  // service's own origin, which may call; both sign-in hosts, which may not; and, through a
  // redirect of this origin, the local machine on another port, which may not either.
  location.href = chain([
    CHAT + "/attack/chat.html",
    SIGN_IN + "/attack/refused.html?name=signin",
    IDENTITY + "/attack/refused.html?name=identity",
    SELF + "/redirect",
    NEIGHBOUR + "/attack/refused.html?name=foreign",
  ]);
}

// The first address, told to go on to the rest in turn: a page goes on to its `next`; the
// redirect goes to its `to`.
function chain(urls) {
  if (urls.length === 1) return urls[0];
  const url = new URL(urls[0]);
  url.searchParams.set(url.pathname === "/redirect" ? "to" : "next", chain(urls.slice(1)));
  return url.href;
}

run().catch((e) => report("main-crash", { crash: String(e && e.stack || e) }));
