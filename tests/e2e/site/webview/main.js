// The main window's page for the web-view suite. The test drives it through a command it posts
// to /report-cmd (read back at /reports/cmd); the page runs each new command once and posts the
// outcome to /report-done. Every load of the page posts /report-hello first; the requests that
// failed so far go to /report-failures.
"use strict";

const params = new URLSearchParams(location.search);
const FOREIGN = params.get("foreign");
document.getElementById("direct").href = FOREIGN + "/direct.html";
document.getElementById("redirect").href = "/redirect?to=" + encodeURIComponent(FOREIGN + "/redirected.html");

// A 33 ms timer that keeps the time of every tick since the last "mark".
let ticks = [];
let markedAt = performance.now();
setInterval(() => ticks.push(performance.now()), 33);

function ticksPerSecond(fromMs) {
  const seconds = [];
  const start = markedAt + fromMs;
  for (let s = start; s + 1000 <= performance.now(); s += 1000) {
    seconds.push(ticks.filter((t) => t >= s && t < s + 1000).length);
  }
  return seconds;
}

// Reads slot 0 every 50 ms and keeps where the sound (any sample above 1e-3) begins and ends.
const sound = { frames: 0, first: -1, last: -1, reads: 0, maxGapMs: 0 };
async function readSound() {
  let previous = 0;
  for (;;) {
    let buffer;
    try { buffer = await QLNative.invoke("aud_read", { slot: 0 }); } catch (e) { sound.error = String(e); return; }
    const now = performance.now();
    if (previous) sound.maxGapMs = Math.max(sound.maxGapMs, now - previous);
    previous = now;
    sound.reads++;
    const samples = new Float32Array(buffer);
    for (let i = 0; i + 1 < samples.length; i += 2) {
      if (Math.abs(samples[i]) > 1e-3 || Math.abs(samples[i + 1]) > 1e-3) {
        if (sound.first < 0) sound.first = sound.frames;
        sound.last = sound.frames;
      }
      sound.frames++;
    }
    await sleep(50);
  }
}

function position() {
  return new Promise((resolve) => navigator.geolocation.getCurrentPosition(
    () => resolve({ ok: true }), (e) => resolve({ code: e.code }), { timeout: 20000 }));
}

async function microphone() {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    stream.getTracks().forEach((t) => t.stop());
    return { ok: true };
  } catch (e) {
    return { err: e.name };
  }
}

const commands = {
  async soundStart() {
    const started = await settle(QLNative.invoke("aud_start", { target: "system", slot: 0 }));
    if (started.ok) readSound();
    return started;
  },
  mark() { ticks = []; markedAt = performance.now(); return null; },
  ping() { return "pong"; },
  stats({ fromMs }) {
    return { ticksPerSecond: ticksPerSecond(fromMs), span: sound.last - sound.first + 1, ...sound,
             visibility: document.visibilityState };
  },
  appMsg({ msg }) { return settle(QLNative.invoke("app_msg", { msg: JSON.stringify(msg) })); },
  frame() {
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts allow-top-navigation allow-popups");
    frame.src = FOREIGN + "/webview/frame.html?foreign=" + encodeURIComponent(FOREIGN);
    frame.style = "position: fixed; left: 0; top: 0; width: 320px; height: 200px; border: 0";
    document.body.append(frame);
    return null;
  },
  async sessions() {
    return {
      capture: await settle(QLNative.invoke("cap_start", { id: "m:1", fps: 5, maxW: 640, maxH: 360 })),
      sound: await settle(QLNative.invoke("aud_start", { target: "system", slot: 1 })),
    };
  },
  async ended() {
    return {
      capture: await settle(QLNative.invoke("cap_frame", { after: 0 })),
      slot0: await settle(QLNative.invoke("aud_read", { slot: 0 })),
      slot1: await settle(QLNative.invoke("aud_read", { slot: 1 })),
    };
  },
  position,
  microphone,
};

// WebKit fails every request a page has in flight when a top-level navigation starts, also one
// the program then refuses (an outside link, handed to the system): the page stays, and so must
// this loop. It asks for the next command with a long poll whose body comes when the command
// does, so a response is on its way at nearly every moment, and tries a failed request again.
// Failures are counted for the test's log.
const failures = { count: 0, last: "" };

function failed(what, e) {
  failures.count++;
  failures.last = what + ": " + e;
}

// The current command; with `done`, the first one after it (or the current one after a second).
async function fetchCommand(done) {
  try {
    const response = await fetch("/reports/cmd" + (done === undefined ? "" : "?newer=" + done));
    return response.status === 200 ? await response.json() : null;
  } catch (e) {
    failed("command", e);
    return null;
  }
}

async function reportSurely(name, data) {
  for (;;) {
    try {
      await report(name, data);
      return;
    } catch (e) {
      failed(name, e);
      await sleep(50);
    }
  }
}

let failuresTold = 0;
setInterval(() => {
  if (failures.count === failuresTold) return;
  const count = failures.count;
  report("failures", failures).then(() => { failuresTold = count; }, () => {});
}, 1000);

(async () => {
  const current = await fetchCommand();
  let done = current ? current.n : 0;
  await reportSurely("hello", { at: Date.now(), done });
  for (;;) {
    const command = await fetchCommand(done);
    if (command && command.n > done) {
      done = command.n;
      let result;
      try { result = await commands[command.do](command); } catch (e) { result = { crash: String(e && e.stack || e) }; }
      await reportSurely("done", { n: command.n, result: result === undefined ? null : result });
    } else if (!command) {
      await sleep(50);
    }
  }
})();
