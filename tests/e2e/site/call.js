// A call inside one page: the shared window (cap_frame frames drawn into a canvas) and the shared
// sound (aud_read samples played through WebAudio) go through one RTCPeerConnection to a second
// one; what arrives is measured and posted to /report-call.
"use strict";

async function runCall(native, windowId) {
  const r = {};
  const W = 1280, H = 720;
  const canvas = document.createElement("canvas");
  canvas.width = W;
  canvas.height = H;
  // A canvas in main memory: without a GPU, the accelerated one is emulated and far slower.
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  document.body.append(canvas);

  // Video: every new frame of the window, drawn as it arrives. The next frame is asked for
  // while this one decodes; frames are drawn in the order they came.
  await native.invoke("cap_start", { id: "w:" + windowId, fps: 30, maxW: W, maxH: H });
  // The reply path alone: the latest frame asked for again and again (no waiting for a new one).
  const trips = [];
  let latest = await native.invoke("cap_frame", { after: 0 });
  for (let i = 0; i < 40; i++) {
    const t = performance.now();
    latest = await native.invoke("cap_frame", { after: 0 });
    trips.push(performance.now() - t);
  }
  trips.sort((a, b) => a - b);
  r.replyMs = trips[trips.length >> 1];
  r.replyBytes = latest.byteLength;
  // The canvas hands the call one video frame per drawn picture (a stream that samples the
  // canvas on a clock of its own would miss pictures drawn between two of its ticks).
  const videoTrack = canvas.captureStream(0).getVideoTracks()[0];
  let capturing = true, after = 0, drawn = 0, drawing = Promise.resolve();
  r.waitMs = 0;
  r.decodeMs = 0;
  (async () => {
    while (capturing) {
      const t0 = performance.now();
      const buffer = await native.invoke("cap_frame", { after });
      r.waitMs += performance.now() - t0;
      const seq = Number(new DataView(buffer).getBigUint64(0, true));
      if (seq === after) continue;
      after = seq;
      r.bytes = buffer.byteLength;
      const t1 = performance.now();
      const decoded = createImageBitmap(new Blob([new Uint8Array(buffer, 8)], { type: "image/jpeg" }));
      drawing = Promise.all([decoded, drawing]).then(([bitmap]) => {
        ctx.drawImage(bitmap, 0, 0, W, H);
        bitmap.close();
        videoTrack.requestFrame();
        r.decodeMs += performance.now() - t1;
        drawn++;
      });
    }
  })().catch((e) => { r.captureError = String(e); });

  // Sound: the program's samples (48 kHz stereo, interleaved) scheduled back to back.
  const audio = new AudioContext({ sampleRate: 48000 });
  await audio.resume();
  const sendDest = audio.createMediaStreamDestination();
  r.audStart = await native.invoke("aud_start", { target: "system", slot: 0 });
  let playAt = 0;
  (async () => {
    while (capturing) {
      const samples = new Float32Array(await native.invoke("aud_read", { slot: 0 }));
      const frames = samples.length / 2;
      if (frames > 0) {
        const chunk = audio.createBuffer(2, frames, 48000);
        const left = chunk.getChannelData(0), right = chunk.getChannelData(1);
        for (let i = 0; i < frames; i++) { left[i] = samples[2 * i]; right[i] = samples[2 * i + 1]; }
        const source = audio.createBufferSource();
        source.buffer = chunk;
        source.connect(sendDest);
        playAt = Math.max(playAt, audio.currentTime + 0.05);
        source.start(playAt);
        playAt += chunk.duration;
      }
      await new Promise((res) => setTimeout(res, 20));
    }
  })().catch((e) => { r.audioError = String(e); });

  // Two peer connections in this page.
  const sender = new RTCPeerConnection(), receiver = new RTCPeerConnection();
  sender.onicecandidate = (e) => e.candidate && receiver.addIceCandidate(e.candidate);
  receiver.onicecandidate = (e) => e.candidate && sender.addIceCandidate(e.candidate);
  const stream = new MediaStream([videoTrack, sendDest.stream.getAudioTracks()[0]]);
  for (const track of stream.getTracks()) {
    const s = sender.addTrack(track, stream);
    if (track.kind === "video") {
      const p = s.getParameters();
      p.degradationPreference = "maintain-resolution";
      if (p.encodings && p.encodings[0]) p.encodings[0].maxBitrate = 4000000;
      await s.setParameters(p).catch(() => {});
    }
  }
  const arrived = new Promise((res) => { receiver.ontrack = (e) => res(e.streams[0]); });
  await sender.setLocalDescription();
  await receiver.setRemoteDescription(sender.localDescription);
  await receiver.setLocalDescription();
  await sender.setRemoteDescription(receiver.localDescription);
  const remote = await arrived;

  const video = document.createElement("video");
  video.muted = true;
  video.srcObject = remote;
  document.body.append(video);
  await video.play();
  // Remote sound reaches WebAudio once the stream plays somewhere; the element is muted.
  const remoteAudio = audio.createMediaStreamSource(remote);
  const analyser = audio.createAnalyser();
  analyser.fftSize = 16384;
  remoteAudio.connect(analyser);

  // Let the call settle, then count what the receiving element shows for five seconds.
  await new Promise((res) => setTimeout(res, 3000));
  let shown = 0;
  const countFrame = () => { shown++; video.requestVideoFrameCallback(countFrame); };
  video.requestVideoFrameCallback(countFrame);
  const statsBefore = await inboundVideo(receiver);
  const sentBefore = await videoStats(sender, "outbound-rtp");
  const t0 = performance.now(), drawn0 = drawn;
  await new Promise((res) => setTimeout(res, 5000));
  const seconds = (performance.now() - t0) / 1000;
  const statsAfter = await inboundVideo(receiver);
  const sentAfter = await videoStats(sender, "outbound-rtp");
  r.encodedFps = ((sentAfter.framesEncoded || 0) - (sentBefore.framesEncoded || 0)) / seconds;
  r.shownFps = shown / seconds;
  r.drawnFps = (drawn - drawn0) / seconds;
  r.waitMs /= drawn;
  r.decodeMs /= drawn;
  r.decodedFps = (statsAfter.framesDecoded - statsBefore.framesDecoded) / seconds;
  r.width = video.videoWidth;
  r.height = video.videoHeight;

  // Pixels: the received picture against what was drawn, as mean colours of a 16×9 grid.
  const probe = document.createElement("canvas");
  probe.width = 16;
  probe.height = 9;
  const pctx = probe.getContext("2d", { willReadFrequently: true });
  pctx.drawImage(video, 0, 0, 16, 9);
  r.received = Array.from(pctx.getImageData(0, 0, 16, 9).data);
  pctx.drawImage(canvas, 0, 0, 16, 9);
  r.sent = Array.from(pctx.getImageData(0, 0, 16, 9).data);

  // Sound: the loudest frequency of what arrived.
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  let best = 0;
  for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  r.peakHz = best * audio.sampleRate / analyser.fftSize;
  r.peakDb = bins[best];
  const candidates = (await receiver.getStats());
  r.pairs = [];
  candidates.forEach((s) => { if (s.type === "local-candidate") r.pairs.push(s.address + " " + s.candidateType); });

  capturing = false;
  await native.invoke("cap_stop", {});
  await native.invoke("aud_stop", { slot: 0 });
  return r;
}

async function videoStats(pc, type) {
  let found = {};
  (await pc.getStats()).forEach((s) => { if (s.type === type && s.kind === "video") found = s; });
  return found;
}

async function inboundVideo(pc) {
  return { framesDecoded: 0, ...(await videoStats(pc, "inbound-rtp")) };
}
