// The page side of bench/page/page_cpu.py. Its address carries the plan:
//   ?as=bench&seconds=S&reps=R[&phases=capture,sound]
// For each of the R repetitions it first takes frames of the screen as a sharing page does
// (cap_frame in a loop, 30 frames/s asked, 1920x1080 fitted into 1280x720), then reads sound
// as a call page does (aud_read every 20 ms). Each phase warms up, then posts
// /report-<phase>-begin-<rep>, runs S seconds, and posts /report-<phase>-end-<rep> with what it
// received; the harness reads the program's CPU time at both posts. Before each phase the page
// waits until the harness has put /reports/go-<phase>-<rep> up (it measures ffmpeg and parec
// meanwhile).
"use strict";
const native = window.QLNative;
const params = new URLSearchParams(location.search);
const seconds = Number(params.get("seconds") || 10);
const reps = Number(params.get("reps") || 3);
// Which phases run, in this order (both unless the address says otherwise).
const phases = (params.get("phases") || "capture,sound").split(",");
const warmMs = 1500;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const post = (name, body) => fetch("/report-" + name, { method: "POST", body: JSON.stringify(body) });

async function whenAllowed(name) {
  for (;;) {
    const answer = await fetch("/reports/" + name);
    if (answer.ok) return;
    await sleep(100);
  }
}

function seqOf(buffer) {
  return Number(new DataView(buffer).getBigUint64(0, true));
}

async function capture(rep) {
  await native.invoke("cap_start", { id: "m:1", fps: 30, maxW: 1280, maxH: 720 });
  let after = 0;
  const warmEnd = performance.now() + warmMs;
  while (performance.now() < warmEnd) after = seqOf(await native.invoke("cap_frame", { after }));
  await post("capture-begin-" + rep, {});
  let frames = 0, bytes = 0, calls = 0;
  const t0 = performance.now();
  let now = t0;
  while (now - t0 < seconds * 1000) {
    const buffer = await native.invoke("cap_frame", { after });
    const seq = seqOf(buffer);
    calls++;
    if (seq > after) {
      frames++;
      bytes += buffer.byteLength - 8;
    }
    after = seq;
    now = performance.now();
  }
  await post("capture-end-" + rep, { frames, bytes, calls, seconds: (now - t0) / 1000 });
  await native.invoke("cap_stop", {});
}

async function sound(rep) {
  await native.invoke("aud_start", { target: "system", slot: 0 });
  let next = performance.now();
  const poll = async () => {
    const buffer = await native.invoke("aud_read", { slot: 0 });
    next += 20;
    await sleep(Math.max(0, next - performance.now()));
    return buffer.byteLength / 4;
  };
  const warmEnd = performance.now() + warmMs;
  while (performance.now() < warmEnd) await poll();
  await post("sound-begin-" + rep, {});
  let samples = 0, calls = 0;
  const t0 = performance.now();
  while (performance.now() - t0 < seconds * 1000) {
    samples += await poll();
    calls++;
  }
  await post("sound-end-" + rep, { samples, calls, seconds: (performance.now() - t0) / 1000 });
  await native.invoke("aud_stop", { slot: 0 });
}

// The page's own cost of waking every 20 ms, without calling the program.
async function timers(rep) {
  let next = performance.now();
  await post("timers-begin-" + rep, {});
  let calls = 0;
  const t0 = performance.now();
  while (performance.now() - t0 < seconds * 1000) {
    next += 20;
    await sleep(Math.max(0, next - performance.now()));
    calls++;
  }
  await post("timers-end-" + rep, { calls, seconds: (performance.now() - t0) / 1000 });
}

async function run() {
  await post("ready", { native: typeof native === "object" });
  for (let rep = 1; rep <= reps; rep++) {
    for (const phase of phases) {
      await whenAllowed("go-" + phase + "-" + rep);
      await ({ capture, sound, timers }[phase])(rep);
    }
  }
}

run().catch((e) => post("crash", { error: String((e && e.stack) || e) }));
