#!/usr/bin/env python3
"""A call from the chat page on the Chromium engine: a shared window and a program's sound go
through WebRTC from one peer connection to another in the same page.

Runs under tests/support/run-with-servers --netns --wm --dbus --pulse. ICE does not use the
loopback interface, so the test adds a veth pair with addresses of its own inside its private
network namespace. The shared window plays a moving test picture at 30 frames/s; the shared
sound is a 440 Hz tone played into the sound server.
"""
import os
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import start_program, stop_processes, wait_for  # noqa: E402
from page_server import PageServer  # noqa: E402


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def true_colour_env():
    """The player's window on the screen's default (TrueColor) visual, which capture can read."""
    info = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
    visual = next(line.split(":")[1].strip() for line in info.splitlines() if "default visual id" in line)
    return dict(os.environ, SDL_VIDEO_X11_VISUALID=visual)


class CallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ip("link", "add", "qlcall0", "type", "veth", "peer", "name", "qlcall1")
        ip("addr", "add", "10.231.0.1/30", "dev", "qlcall0")
        ip("addr", "add", "10.231.0.2/30", "dev", "qlcall1")
        ip("link", "set", "qlcall0", "up")
        ip("link", "set", "qlcall1", "up")
        cls.server = PageServer(3100)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.term = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-an", "-window_title", "ql-call-window",
                                     "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30"],
                                    env=true_colour_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wid = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^ql-call-window$"],
                                              capture_output=True, text=True).stdout.split())
        tone = os.path.join(os.environ["XDG_RUNTIME_DIR"], "call-tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "60", "sine", "440"], check=True)
        cls.tone = subprocess.Popen(["paplay", tone], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, QLCHATS_ENGINE="chromium", QLCHATS_BASE="http://localhost:3100",
                   QLCHATS_AS=f"call&win={wid[0]}")
        cls.program = start_program(env=env)
        cls.report = cls.server.wait_report("/report-call", 120)
        if cls.report is not None:
            cls.report["load"] = os.getloadavg()[0]

    @classmethod
    def tearDownClass(cls):
        stop_processes((cls.program, cls.tone, cls.term))
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.assertIsNotNone(self.report, "the page never reported")
        self.assertNotIn("crash", self.report, self.report.get("crash"))
        print(f"\ncall: {self.report['width']}x{self.report['height']}, shown {self.report['shownFps']:.1f} fps, "
              f"decoded {self.report['decodedFps']:.1f} fps, encoded {self.report['encodedFps']:.1f} fps, drawn {self.report['drawnFps']:.1f} fps, "
              f"peak {self.report['peakHz']:.1f} Hz at {self.report['peakDb']:.1f} dB, "
              f"candidates {self.report['pairs']}, per frame: wait {self.report['waitMs']:.1f} ms, "
              f"decode {self.report['decodeMs']:.1f} ms, {self.report['bytes']} bytes; a {self.report['replyBytes']}-byte "
              f"reply takes {self.report['replyMs']:.1f} ms (median)", file=sys.stderr)

    def test_the_received_video_is_the_shared_window_at_720p(self):
        r = self.report
        self.assertEqual((r["width"], r["height"]), (1280, 720))
        # Each cell of a 16×9 grid: what arrived is what was drawn from the window's frames
        # (the picture moves, and under load the received frame lags what was drawn last).
        differences = [abs(r["received"][i] - r["sent"][i]) for i in range(len(r["sent"])) if i % 4 != 3]
        self.assertLess(sum(differences) / len(differences), 48)
        # The test picture is colourful: neither black nor one flat colour.
        channels = [r["received"][i] for i in range(len(r["received"])) if i % 4 != 3]
        self.assertGreater(max(channels) - min(channels), 150)

    def test_the_received_video_shows_25_frames_a_second(self):
        # What the receiving element shows, counted in the page (requestVideoFrameCallback). The
        # suite runs alone; a machine that other work keeps busier than its cores cannot hold a
        # 720p call encoded and decoded in software, and says so instead.
        load = self.report["load"]
        if self.report["shownFps"] < 25 and load > os.cpu_count():
            self.skipTest(f"machine busy (load {load:.1f} on {os.cpu_count()} cores): "
                          f"{self.report['shownFps']:.1f} frames/s shown")
        self.assertGreaterEqual(self.report["shownFps"], 25)

    def test_the_received_sound_carries_the_shared_tone(self):
        self.assertAlmostEqual(self.report["peakHz"], 440, delta=6)
        self.assertGreater(self.report["peakDb"], -70)


if __name__ == "__main__":
    unittest.main(verbosity=2)
