#!/usr/bin/env python3
"""CPU of the real program serving a real page, next to ffmpeg and parec doing the same work.

Run through page_cpu.sh, which starts a private X server (1920x1080), session bus and sound
server. The program opens bench/page/site on http://localhost:3100; the page shares the screen
(cap_frame in a loop, 30 frames/s asked, fitted into 1280x720) while a drawer changes the whole
screen about every 10 ms, then reads the system's sound (aud_read every 20 ms) while a tone
plays. The CPU time of all the program's processes (main, web, network) is read at the start and
end of each phase. Between the phases ffmpeg grabs, scales and encodes the same screen to MJPEG
(4:2:0, fixed quantiser, standard Huffman tables, one thread; its start-up, measured with a
one-frame run, subtracted), and parec records the sink the tone plays on: as it comes (the
comparison the target is set against), and asked for the program's own latency (fragments of
1024 frames, 21.3 ms), which costs it more wake-ups. The sides take turns
for each repetition; the medians are printed at the end. A last phase of each repetition
measures the page waking every 20 ms without calling the program: what the web engine costs
for the page's own polling, whatever the program does.

    page_cpu.py BUILD_DIR [--seconds S] [--reps R] [--engine webkit|chromium] [--phases P,...]

--phases picks some of capture, sound and timers (each with its own comparison), for example to
profile one of them by hand; --threads prints each phase's CPU and context switches per second
for every thread of the program's processes and of the sound server.
"""
import argparse
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import page_server  # noqa: E402

# The end-to-end tests' page server, serving the bench page instead of theirs.
page_server.SITE = os.path.join(HERE, "site")

TICK = os.sysconf("SC_CLK_TCK")
FPS = 30
# The same JPEG work as the program (and as bench/capture): 1280x720 bilinear, 4:2:0, one fixed quantiser, standard Huffman
# tables, one thread.
FFMPEG_WORK = ["-vf", "scale=1280:720:flags=bilinear", "-c:v", "mjpeg", "-q:v", "4", "-pix_fmt", "yuvj420p",
               "-huffman", "default", "-threads", "1", "-filter_threads", "1", "-fps_mode", "cfr"]


def stat_of(pid):
    """(command name, parent pid, CPU seconds) of a live process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return name, int(fields[1]), (int(fields[11]) + int(fields[12])) / TICK


def process_tree_cpu(root):
    """CPU seconds so far of `root` and every process below it, by kind."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat_of(int(entry))
            if s:
                table[int(entry)] = s
    kinds = {}
    wanted = {root}
    changed = True
    while changed:
        changed = False
        for pid, (_, ppid, _) in table.items():
            if ppid in wanted and pid not in wanted:
                wanted.add(pid)
                changed = True
    for pid in wanted:
        if pid not in table:
            continue
        name, _, cpu = table[pid]
        kind = ("main" if pid == root else "web" if name.startswith("WebKitWebProces")
                else "network" if name.startswith("WebKitNetworkPr") else "other")
        kinds[(kind, pid)] = cpu
    return kinds


def thread_table(pids):
    """{(process kind, thread name, tid): (CPU seconds, context switches)} of the threads of `pids`."""
    table = {}
    for kind, pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    text = f.read()
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    status = f.read()
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text[text.rindex(")") + 2:].split()
            switches = sum(int(line.split()[1]) for line in status.splitlines()
                           if "ctxt_switches:" in line)
            table[(kind, name, tid)] = ((int(fields[11]) + int(fields[12])) / TICK, switches)
    return table


def print_threads(before, after, seconds):
    """The threads that spent CPU or woke between two `thread_table` readings, busiest first."""
    rows = []
    for key, (cpu, switches) in after.items():
        cpu0, switches0 = before.get(key, (0.0, 0))
        rows.append(((cpu - cpu0) * 1000 / seconds, (switches - switches0) / seconds, key))
    for ms, wakes, (kind, name, tid) in sorted(rows, reverse=True):
        if ms >= 0.5 or wakes >= 5:
            print(f"    {kind:8} {name:16} {ms:6.1f} ms/s {wakes:6.0f} switches/s", flush=True)


def cpu_delta(before, after):
    """CPU seconds spent between two readings of `process_tree_cpu`, by kind."""
    out = {"main": 0.0, "web": 0.0, "network": 0.0, "other": 0.0}
    for key, cpu in after.items():
        out[key[0]] += cpu - before.get(key, 0.0)
    out["total"] = sum(out[k] for k in ("main", "web", "network", "other"))
    return out


def sound_server_pids():
    """The process of the sound server named by $PULSE_SERVER, asked of its socket (other sound
    servers of the machine are not ours to count)."""
    server = os.environ.get("PULSE_SERVER", "")
    if not server.startswith("unix:"):
        return []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(server[len("unix:"):])
        pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
    return [pid]


def cpu_of_pids(pids):
    total = 0.0
    for pid in pids:
        s = stat_of(pid)
        if s:
            total += s[2]
    return total


def run_child(argv, **kwargs):
    """Runs `argv` to its end; (exit status, CPU seconds of its own)."""
    p = subprocess.Popen(argv, **kwargs)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, usage.ru_utime + usage.ru_stime


def ffmpeg_run(frames, out_path):
    display = os.environ["DISPLAY"]
    argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", str(FPS),
            "-video_size", "1920x1080", "-i", display, "-frames:v", str(frames)] + FFMPEG_WORK + ["-f", "mjpeg", out_path]
    start = time.monotonic()
    code, cpu = run_child(argv, stdout=subprocess.DEVNULL)
    if code != 0:
        raise RuntimeError("ffmpeg failed")
    return cpu, time.monotonic() - start, os.path.getsize(out_path)


# The program records in fragments of 1024 frames at 48 kHz.
PROGRAM_LATENCY_MS = 21


def parec_run(seconds, latency_ms=None):
    """parec's CPU per second and the sound server's meanwhile; its own buffering unless
    `latency_ms` is given."""
    argv = ["parec", "-d", "ql_null.monitor", "--format=float32le", "--rate=48000", "--channels=2"]
    if latency_ms:
        argv.append(f"--latency-msec={latency_ms}")
    pulse = sound_server_pids()
    pulse_before = cpu_of_pids(pulse)
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    p.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(p.pid, 0)
    return (usage.ru_utime + usage.ru_stime) / seconds, (cpu_of_pids(pulse) - pulse_before) / seconds


class Bench:
    def __init__(self, args):
        self.args = args
        self.server = page_server.PageServer(3100)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.children = []
        self.scratch = tempfile.mkdtemp(prefix="ql-page-bench-", dir=os.environ.get("XDG_RUNTIME_DIR"))

    def start(self, argv, **kwargs):
        p = subprocess.Popen(argv, **kwargs)
        self.children.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def wait_report(self, name, timeout=120):
        report = self.server.wait_report("/report-" + name, timeout)
        if report is None:
            crash = self.server.reports.get("/report-crash")
            raise RuntimeError(f"the page did not report {name}" + (f": {crash}" if crash else ""))
        return report

    def allow(self, name):
        with self.server.lock:
            self.server.reports["/report-" + name] = True
            self.server.lock.notify_all()

    def phase(self, name, rep):
        """Waits for the page's phase and reads the CPU spent in it."""
        self.allow(f"go-{name}-{rep}")
        self.wait_report(f"{name}-begin-{rep}")
        before = process_tree_cpu(self.program.pid)
        pulse = sound_server_pids()
        pulse_before = cpu_of_pids(pulse)
        pids = [(kind, pid) for kind, pid in before] + [("sound", pid) for pid in pulse]
        threads_before = None
        if self.args.threads:
            threads_before = thread_table(pids)
            print(f"rep {rep} {name}: begun", flush=True)
        t0 = time.monotonic()
        report = self.wait_report(f"{name}-end-{rep}")
        after = process_tree_cpu(self.program.pid)
        elapsed = time.monotonic() - t0
        if self.args.threads:
            print(f"rep {rep} {name}: threads", flush=True)
            print_threads(threads_before, thread_table(pids), elapsed)
        return report, cpu_delta(before, after), (cpu_of_pids(pulse) - pulse_before) / elapsed

    def run(self):
        a = self.args
        drawer = os.path.join(a.build, "bench", "page", "page_screen_drawer")
        self.start([drawer, "1920", "1080"])
        tone = os.path.join(self.scratch, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone, "synth", "3600", "sine", "440",
                        "vol", "0.5"], check=True)
        self.start(["paplay", tone], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, QLCHATS_BASE="http://localhost:3100", QLCHATS_ENGINE=a.engine,
                   QLCHATS_AS=f"bench&seconds={a.seconds}&reps={a.reps}&phases={','.join(a.phases)}")
        program = os.path.join(a.build, "src", "app", "quillory-chats")
        self.program = self.start([program], env=env, stdout=subprocess.DEVNULL)
        self.wait_report("ready")

        frames = int(a.seconds * FPS)
        mjpeg = os.path.join(self.scratch, "ffmpeg.mjpeg")
        rows = {"capture": [], "ffmpeg": [], "sound": [], "parec": [], "parec_low": [], "timers": []}
        for rep in range(1, a.reps + 1):
            if "capture" in a.phases:
                self.capture_rep(rep, frames, mjpeg, rows)
            if "sound" in a.phases:
                self.sound_rep(rep, rows)
            if "timers" in a.phases:
                report, cpu, _ = self.phase("timers", rep)
                rows["timers"].append((report, cpu))
                print(f"rep {rep} page timers alone: {cpu['total'] * 1000 / report['seconds']:.1f} ms CPU per "
                      "second", flush=True)
        self.summary(rows)

    def capture_rep(self, rep, frames, mjpeg, rows):
        report, cpu, _ = self.phase("capture", rep)
        rows["capture"].append((report, cpu))
        print(f"rep {rep} page capture: {report['frames'] / report['seconds']:.1f} frames/s, "
              f"{cpu['total'] * 1000 / report['frames']:.2f} ms CPU per frame", flush=True)

        startup_cpu, _, _ = ffmpeg_run(1, mjpeg)
        cpu_all, wall, size = ffmpeg_run(frames, mjpeg)
        rows["ffmpeg"].append({"per_frame": (cpu_all - startup_cpu) / (frames - 1), "fps": frames / wall,
                               "bytes": size / frames, "startup": startup_cpu})
        print(f"rep {rep} ffmpeg: {rows['ffmpeg'][-1]['per_frame'] * 1000:.2f} ms CPU per frame "
              f"(start-up {startup_cpu * 1000:.0f} ms subtracted)", flush=True)

    def sound_rep(self, rep, rows):
        a = self.args
        report, cpu, pulse = self.phase("sound", rep)
        rows["sound"].append((report, cpu, pulse))
        sound_s = report["samples"] / 2 / 48000
        print(f"rep {rep} page sound: {cpu['total'] * 1000 / sound_s:.1f} ms CPU per second of sound "
              f"({report['calls'] / report['seconds']:.1f} reads/s)", flush=True)

        parec, parec_pulse = parec_run(a.seconds)
        rows["parec"].append((parec, parec_pulse))
        low, low_pulse = parec_run(a.seconds, PROGRAM_LATENCY_MS)
        rows["parec_low"].append((low, low_pulse))
        print(f"rep {rep} parec: {parec * 1000:.1f} ms CPU per second; at {PROGRAM_LATENCY_MS} ms latency "
              f"{low * 1000:.1f}", flush=True)

    def summary(self, rows):
        med = statistics.median
        print()
        print(f"Engine: {self.args.engine}")
        if rows["capture"]:
            self.capture_summary(rows)
        if rows["sound"]:
            self.sound_summary(rows)
        if rows["timers"]:
            timers = {k: med(cpu[k] * 1000 / r["seconds"] for r, cpu in rows["timers"])
                      for k in ("main", "web", "total")}
            print(f"  the same page waking every 20 ms without calling the program: {timers['total']:.1f} ms/s "
                  f"(main {timers['main']:.1f}, web {timers['web']:.1f})")

    def capture_summary(self, rows):
        med = statistics.median
        print(f"Page-driven capture, 1920x1080 changing every ~10 ms -> 1280x720, {FPS} frames/s asked "
              f"(medians of {self.args.reps}, {self.args.seconds} s each)")
        per = {k: med(cpu[k] * 1000 / r["frames"] for r, cpu in rows["capture"])
               for k in ("main", "web", "network", "other", "total")}
        fps = med(r["frames"] / r["seconds"] for r, _ in rows["capture"])
        size = med(r["bytes"] / r["frames"] for r, _ in rows["capture"])
        ff = med(x["per_frame"] * 1000 for x in rows["ffmpeg"])
        ff_size = med(x["bytes"] for x in rows["ffmpeg"])
        print(f"  program: {per['total']:.2f} ms CPU per frame (main {per['main']:.2f}, web {per['web']:.2f}, "
              f"network {per['network']:.2f}, other {per['other']:.2f}), {fps:.2f} frames/s delivered, "
              f"{size / 1024:.0f} KiB per JPEG")
        print(f"  ffmpeg:  {ff:.2f} ms CPU per frame (x11grab, bilinear scale, mjpeg -q:v 4 4:2:0, one thread), "
              f"{ff_size / 1024:.0f} KiB per JPEG")
        print(f"  ratio program/ffmpeg: {per['total'] / ff:.2f} (target 0.60 or less); "
              f"frames/s {fps:.2f} (target 29.5 or more)")

    def sound_summary(self, rows):
        med = statistics.median
        print()
        print(f"Page-driven sound, aud_read every 20 ms while a tone plays (medians of {self.args.reps})")
        sper = {k: med(cpu[k] * 1000 / (r["samples"] / 2 / 48000) for r, cpu, _ in rows["sound"])
                for k in ("main", "web", "network", "other", "total")}
        reads = med(r["calls"] / r["seconds"] for r, _, _ in rows["sound"])
        pulse = med(p * 1000 for _, _, p in rows["sound"])
        parec = med(p * 1000 for p, _ in rows["parec"])
        parec_pulse = med(p * 1000 for _, p in rows["parec"])
        print(f"  program: {sper['total']:.1f} ms CPU per second of sound (main {sper['main']:.1f}, "
              f"web {sper['web']:.1f}, network {sper['network']:.1f}, other {sper['other']:.1f}), "
              f"{reads:.1f} reads/s; sound server meanwhile {pulse:.1f} ms/s")
        low = med(p * 1000 for p, _ in rows["parec_low"])
        low_pulse = med(p * 1000 for _, p in rows["parec_low"])
        print(f"  parec:   {parec:.1f} ms CPU per second of sound; sound server meanwhile {parec_pulse:.1f} ms/s")
        print(f"  parec at the program's latency ({PROGRAM_LATENCY_MS} ms): {low:.1f} ms CPU per second of sound; "
              f"sound server meanwhile {low_pulse:.1f} ms/s")
        print(f"  ratio program/parec: {sper['total'] / parec:.2f} (target 2 or less); "
              f"at the program's latency {sper['total'] / low:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--engine", choices=["webkit", "chromium"], default="webkit")
    parser.add_argument("--phases", type=lambda text: text.split(","), default=["capture", "sound", "timers"])
    parser.add_argument("--threads", action="store_true", help="CPU and context switches of each thread")
    args = parser.parse_args()
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.stop_all()
        bench.server.shutdown()


if __name__ == "__main__":
    main()
