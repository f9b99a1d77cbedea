#!/usr/bin/env python3
"""The two web engines side by side in one run: start-up to the first page request, memory of
the whole process tree, idle CPU while hidden, and (Chromium) the frame rate of a call.

Run through bench/engine/engine_bench.sh, which starts the private servers. Prints a table.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(BENCH))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from e2e_support import stop_processes, wait_for  # noqa: E402
from page_server import PageServer  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "default")
PROGRAM = os.path.join(BUILD, "src", "app", "quillory-chats")
TICKS = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """`pid` and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_mib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def cpu_seconds(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / TICKS


class Bench:
    def __init__(self):
        self.server = PageServer(3100)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def start(self, engine, *args, as_="static"):
        env = dict(os.environ, QLCHATS_ENGINE=engine, QLCHATS_BASE="http://localhost:3100", QLCHATS_AS=as_)
        with self.server.lock:
            self.server.requests.clear()
        t0 = time.monotonic()
        p = subprocess.Popen([PROGRAM, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return p, t0

    def first_request(self, engine):
        p, t0 = self.start(engine, "--hidden")
        try:
            ok = wait_for(lambda: self.server.requests, timeout=60, step=0.005)
            return time.monotonic() - t0 if ok else float("nan")
        finally:
            stop_processes([p])
            time.sleep(1)

    def hidden_costs(self, engine, settle=8, window=10):
        p, _ = self.start(engine, "--hidden")
        try:
            wait_for(lambda: self.server.requests, timeout=60)
            time.sleep(settle)
            pss = pss_mib(p.pid)
            processes = len(tree(p.pid))
            c0 = cpu_seconds(p.pid)
            time.sleep(window)
            cpu = (cpu_seconds(p.pid) - c0) / window * 100
            return pss, processes, cpu
        finally:
            stop_processes([p])
            time.sleep(1)

    def call(self):
        for cmd in (["link", "add", "qlbench0", "type", "veth", "peer", "name", "qlbench1"],
                    ["addr", "add", "10.231.1.1/30", "dev", "qlbench0"],
                    ["addr", "add", "10.231.1.2/30", "dev", "qlbench1"],
                    ["link", "set", "qlbench0", "up"], ["link", "set", "qlbench1", "up"]):
            subprocess.run(["ip", *cmd], check=True)
        info = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
        visual = next(line.split(":")[1].strip() for line in info.splitlines() if "default visual id" in line)
        player = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-an", "-window_title", "ql-bench-window",
                                   "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30"],
                                  env=dict(os.environ, SDL_VIDEO_X11_VISUALID=visual),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tone = os.path.join(os.environ["XDG_RUNTIME_DIR"], "bench-tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "60", "sine", "440"], check=True)
        sound = subprocess.Popen(["paplay", tone])
        wid = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^ql-bench-window$"],
                                              capture_output=True, text=True).stdout.split())
        p, _ = self.start("chromium", as_=f"call&win={wid[0]}")
        try:
            return self.server.wait_report("/report-call", 120)
        finally:
            stop_processes([p, sound, player])


def main():
    bench = Bench()
    engines = ["webkit", "chromium"]
    rows = {}
    for engine in engines:
        bench.first_request(engine)  # a first start makes the profile
        starts = [bench.first_request(engine) for _ in range(3)]
        pss, processes, cpu = bench.hidden_costs(engine)
        rows[engine] = (statistics.median(starts), pss, processes, cpu)
    print("| engine | exec → first request (median of 3) | PSS of the process tree | processes | idle CPU, hidden |")
    print("|---|---|---|---|---|")
    for engine, (start, pss, processes, cpu) in rows.items():
        print(f"| {engine} | {start * 1000:.0f} ms | {pss:.0f} MiB | {processes} | {cpu:.1f} % of a core |")
    r = bench.call()
    if r and "crash" not in r:
        print(f"\ncall (chromium): {r['width']}x{r['height']}, received {r['shownFps']:.1f} frames/s "
              f"(decoded {r['decodedFps']:.1f}, drawn {r['drawnFps']:.1f}); per frame: cap_frame wait "
              f"{r['waitMs']:.1f} ms, decode and draw {r['decodeMs']:.1f} ms; tone peak {r['peakHz']:.1f} Hz")
    else:
        print("\ncall (chromium): no report", json.dumps(r))
    bench.server.shutdown()


if __name__ == "__main__":
    main()
