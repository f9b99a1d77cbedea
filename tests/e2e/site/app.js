// The demo and end-to-end page: lists sources, shows a live capture preview and a sound level
// meter. With "?as=e2e" in its address it also runs every command once and posts the results
// to /report.
"use strict";
const native = window.QLNative;
const events = [];
window.QLAppEvent = (name, payload) => events.push({ name, payload });

function frameOf(buffer) {
  const view = new DataView(buffer);
  const seq = Number(view.getBigUint64(0, true));
  return { seq, jpeg: new Uint8Array(buffer, 8) };
}

// The bytes of `buffer` as Base64, for a report.
function base64Of(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function settle(promise) {
  try { return { ok: await promise }; } catch (e) { return { err: e }; }
}

// ---- interactive demo ----
let preview = null;
async function showSources() {
  const list = await native.invoke("cap_sources", {});
  const box = document.getElementById("sources");
  box.textContent = "";
  for (const s of list || []) {
    const card = document.createElement("div");
    card.className = "source";
    const img = document.createElement("img");
    const label = document.createElement("span");
    label.textContent = s.title + (s.app ? " — " + s.app : "");
    card.append(img, label);
    card.onclick = () => startPreview(s.id, card);
    box.append(card);
    native.invoke("cap_thumb", { id: s.id }).then((url) => { if (url) img.src = url; });
  }
  return list;
}

async function startPreview(id, card) {
  document.querySelectorAll(".source").forEach((c) => c.classList.remove("active"));
  if (card) card.classList.add("active");
  await native.invoke("cap_start", { id, fps: 15, maxW: 1280, maxH: 720 });
  const token = {};
  preview = token;
  let after = 0, frames = 0, t0 = performance.now();
  while (preview === token) {
    let buffer;
    try { buffer = await native.invoke("cap_frame", { after }); } catch (e) { break; }
    const f = frameOf(buffer);
    after = f.seq;
    const url = URL.createObjectURL(new Blob([f.jpeg], { type: "image/jpeg" }));
    const img = document.getElementById("preview");
    const old = img.src;
    img.src = url;
    if (old.startsWith("blob:")) URL.revokeObjectURL(old);
    frames++;
    const dt = (performance.now() - t0) / 1000;
    if (dt > 1) { document.getElementById("fps").textContent = (frames / dt).toFixed(1) + " fps"; frames = 0; t0 = performance.now(); }
  }
}

let metering = null;
async function startSound() {
  await native.invoke("aud_start", { target: "system", slot: 0 });
  const token = {};
  metering = token;
  while (metering === token) {
    let buffer;
    try { buffer = await native.invoke("aud_read", { slot: 0 }); } catch (e) { break; }
    const samples = new Float32Array(buffer);
    let sum = 0;
    for (const v of samples) sum += v * v;
    const rms = samples.length ? Math.sqrt(sum / samples.length) : 0;
    document.getElementById("level").style.width = Math.min(100, rms * 300) + "%";
    await new Promise((r) => setTimeout(r, 50));
  }
}

document.getElementById("sound").onclick = () => startSound();
document.getElementById("stop").onclick = () => {
  preview = null; metering = null;
  native.invoke("cap_stop", {}); native.invoke("aud_stop", {});
};

// ---- end-to-end run ----
async function endToEnd() {
  const r = {};
  r.hasNative = typeof native === "object" && typeof native.invoke === "function";
  r.members = ["autostart", "notification", "opener"].filter((m) => native && native[m]);
  const params = new URLSearchParams(location.search);
  const window_id = params.get("win");

  r.sources = await native.invoke("cap_sources", {});
  r.thumbScreen = await native.invoke("cap_thumb", { id: "m:1" });
  r.thumbWindow = window_id ? await native.invoke("cap_thumb", { id: "w:" + window_id }) : null;
  r.thumbBad = await native.invoke("cap_thumb", { id: "w:abc" });

  r.start = await settle(native.invoke("cap_start", { id: window_id ? "w:" + window_id : "m:1", fps: 30, maxW: 640, maxH: 360 }));
  r.seqs = [];
  let after = 0;
  for (let i = 0; i < 4; i++) {
    const f = await settle(native.invoke("cap_frame", { after }));
    if (f.err !== undefined) { r.frameError = f.err; break; }
    const frame = frameOf(f.ok);
    r.seqs.push(frame.seq);
    r.jpegHead = Array.from(frame.jpeg.slice(0, 3));
    r.frameBytes = base64Of(f.ok);  // the whole reply, checked by the test
    after = frame.seq;
  }
  // Many waiters on one session at once.
  const many = await Promise.all(Array.from({ length: 1000 }, () => settle(native.invoke("cap_frame", { after: 0 }))));
  r.manyOk = many.filter((x) => x.ok instanceof ArrayBuffer && x.ok.byteLength > 8).length;
  r.stop = await native.invoke("cap_stop", {});
  r.afterStop = await settle(native.invoke("cap_frame", { after }));

  r.audStart = await settle(native.invoke("aud_start", { target: "system", slot: 1 }));
  await new Promise((res) => setTimeout(res, 300));
  const read = await settle(native.invoke("aud_read", { slot: 1 }));
  r.audReadBytes = read.ok instanceof ArrayBuffer ? read.ok.byteLength : -1;
  // Samples of the tone, once it is heard (the first reads may still be silence).
  for (let i = 0, next = read; i < 20 && next.ok instanceof ArrayBuffer; i++) {
    if (new Float32Array(next.ok).some((v) => v !== 0)) {
      r.audBytes = base64Of(next.ok);
      // Kept by the page, these samples stay as they came while later replies come and go and
      // the engine collects the garbage of many more (the memory of replies is used again).
      for (let j = 0; j < 50; j++) {
        await new Promise((res) => setTimeout(res, 10));
        await settle(native.invoke("aud_read", { slot: 1 }));
        new ArrayBuffer(4 << 20);
      }
      r.audKeptIntact = base64Of(next.ok) === r.audBytes;
      break;
    }
    await new Promise((res) => setTimeout(res, 100));
    next = await settle(native.invoke("aud_read", { slot: 1 }));
  }
  r.audStop = await native.invoke("aud_stop", { slot: 1 });
  r.audAfterStop = await settle(native.invoke("aud_read", { slot: 1 }));

  // Bad input.
  r.bad = {
    array: await settle(native.invoke("cap_frame", [1, 2])),
    number: await settle(native.invoke("cap_thumb", 5)),
    raw: await settle(native.invoke("aud_read", new Uint8Array([1, 2, 3]).buffer)),
    rawSources: await settle(native.invoke("cap_sources", new Uint8Array([9]))),
    huge: await settle(native.invoke("app_msg", { msg: "x".repeat(4 << 20) })),
    nested: await settle(native.invoke("app_msg", { msg: "[".repeat(100000) + "]".repeat(100000) })),
    deepArgs: await settle(native.invoke("cap_stop", JSON.parse("[".repeat(5000) + "]".repeat(5000)))),
    unknown: await settle(native.invoke("cap_Sources", {})),
    service: await settle(native.invoke("plugin:notification|notify", { options: { title: "x" } })),
  };

  events.length = 0;
  await native.invoke("app_msg", { msg: JSON.stringify({ t: "info" }) });
  await new Promise((res) => setTimeout(res, 500));
  r.events = events.map((e) => e.name);
  r.info = (events.find((e) => e.name === "info") || {}).payload;

  // The updater asks the page's server for its version description and reports as events.
  events.length = 0;
  await native.invoke("app_msg", { msg: JSON.stringify({ t: "update" }) });
  for (let i = 0; i < 100 && !events.some((e) => e.name === "update" && e.payload.state !== "downloading"); i++) {
    await new Promise((res) => setTimeout(res, 100));
  }
  r.updateEvents = events.filter((e) => e.name === "update").map((e) => e.payload);

  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
  // Open the in-app window: its page reports that it may call nothing.
  await native.invoke("app_msg", { msg: JSON.stringify({ t: "openUrl", url: location.origin + "/web.html" }) });
  // Leave the page while calls are still waiting for their replies.
  await native.invoke("cap_start", { id: "m:1", fps: 5, maxW: 640, maxH: 360 });
  for (let i = 0; i < 20; i++) native.invoke("cap_frame", { after: Number.MAX_SAFE_INTEGER }).catch(() => {});
  native.invoke("aud_read", { slot: 0 }).catch(() => {});
  location.href = "/navigated.html";
}

// ---- desktop services run ----
// With "?as=services" the page shows one notification when its address has "notify" (the body)
// and "title", then keeps calling a command that the program answers on its main thread and
// posts, twice a second, the slowest answer of that half second to /report-ping.
async function servicesRun() {
  const params = new URLSearchParams(location.search);
  if (params.has("notify")) {
    const msg = { t: "notify", title: params.get("title"), body: params.get("notify") };
    await native.invoke("app_msg", { msg: JSON.stringify(msg) });
  }
  for (let seq = 1; ; seq++) {
    const start = performance.now();
    let worst = 0, count = 0;
    while (performance.now() - start < 500) {
      const t0 = performance.now();
      await native.invoke("cap_stop", {});
      worst = Math.max(worst, performance.now() - t0);
      count++;
      await new Promise((res) => setTimeout(res, 20));
    }
    fetch("/report-ping", { method: "POST", body: JSON.stringify({ seq, worst, count }) }).catch(() => {});
  }
}

// A page the test drives: it reports each load under a new document id, then runs the
// scripts the test queues on the server and posts their results.
async function probe() {
  const doc = Math.random().toString(36).slice(2);
  const post = (path, body) => fetch(path, { method: "POST", body: JSON.stringify(body) });
  await post("/probe-load", { doc, hidden: document.hidden });
  for (;;) {
    let script = null;
    try { script = await (await fetch("/next-script")).text(); } catch (e) {}
    if (script) {
      let result;
      try { result = { ok: await (0, eval)(script) }; } catch (e) { result = { err: String(e) }; }
      await post("/probe-result", { doc, script, result });
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

const mode = new URLSearchParams(location.search).get("as");
if (mode === "services") {
  servicesRun();
} else if (mode === "attack") {
  location.replace("/attack/main.html" + location.search);
} else if (mode === "call") {
  const script = document.createElement("script");
  script.src = "/call.js";
  script.onload = () => runCall(native, new URLSearchParams(location.search).get("win"))
    .then((r) => fetch("/report-call", { method: "POST", body: JSON.stringify(r) }))
    .catch((e) => fetch("/report-call", { method: "POST", body: JSON.stringify({ crash: String(e && e.stack || e) }) }));
  document.body.append(script);
} else if (mode === "probe") {
  document.getElementById("status").textContent = "probe";
  probe();
} else if (mode === "refused") {
  location.replace("/attack/refused.html" + location.search);
} else if (mode === "webview") {
  location.replace("/webview/main.html" + location.search);
} else if (mode === "static") {
  document.getElementById("status").textContent = native ? "native bridge ready" : "no native bridge";
} else if (mode === "e2e") {
  endToEnd().catch((e) => fetch("/report", { method: "POST", body: JSON.stringify({ crash: String(e && e.stack || e) }) }));
} else {
  document.getElementById("status").textContent = native ? "native bridge ready" : "no native bridge";
  showSources().then((list) => {
    if (list && list.length) startPreview(list[0].id, document.querySelector(".source"));
  });
  startSound().catch((e) => { document.getElementById("status").textContent = "звук: " + e; });
}
