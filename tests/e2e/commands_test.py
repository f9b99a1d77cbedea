#!/usr/bin/env python3
"""The real program and a real page call all nine commands through window.QLNative.

Runs under tests/support/run-with-servers --wm --dbus --pulse. The page (tests/e2e/site) runs
its end-to-end sequence when started with QLCHATS_AS=e2e and posts what it saw to /report; the
in-app window's page posts to /report-web.
"""
import base64
import os
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import start_program, stderr_of, stop_processes, wait_for  # noqa: E402
from page_server import PageServer  # noqa: E402


def image_size(data_url, tmp):
    head, _, payload = data_url.partition(",")
    assert head == "data:image/jpeg;base64", head
    with open(tmp, "wb") as f:
        f.write(base64.b64decode(payload))
    out = subprocess.run(["identify", "-format", "%w %h %m", tmp], capture_output=True, text=True, check=True)
    w, h, kind = out.stdout.split()
    return int(w), int(h), kind


class CommandsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PageServer(3100)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.logo = subprocess.Popen(["xterm", "-geometry", "60x20+50+50", "-title", "ql-test-logo"])
        wid = wait_for(lambda: subprocess.run(["xdotool", "search", "--name", "^ql-test-logo$"],
                                              capture_output=True, text=True).stdout.split())
        cls.window = int(wid[0])
        tone = os.path.join(os.environ["XDG_RUNTIME_DIR"], "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "60", "sine", "440"], check=True)
        cls.tone = subprocess.Popen(["paplay", tone], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, QLCHATS_BASE="http://localhost:3100", QLCHATS_AS=f"e2e&win={cls.window}")
        cls.program = start_program(env=env)
        cls.report = cls.server.wait_report("/report", 120)
        cls.web_report = cls.server.wait_report("/report-web", 60)
        cls.nav_report = cls.server.wait_report("/report-nav", 60)

    @classmethod
    def tearDownClass(cls):
        stop_processes((cls.program, cls.tone, cls.logo))
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        self.assertIsNotNone(self.report, "the page never reported (program stderr: %s)" % (
            stderr_of(self.program)))
        self.assertNotIn("crash", self.report, self.report.get("crash"))

    def test_page_api_is_there(self):
        self.assertTrue(self.report["hasNative"])
        self.assertEqual(self.report["members"], ["autostart", "notification", "opener"])

    def test_sources_list_screens_first_then_the_test_window(self):
        sources = self.report["sources"]
        self.assertEqual(sources[0]["id"], "m:1")
        ids = [s["id"] for s in sources]
        self.assertIn(f"w:{self.window}", ids)
        logo = next(s for s in sources if s["id"] == f"w:{self.window}")
        self.assertEqual(logo["title"], "ql-test-logo")
        self.assertEqual(logo["kind"], "window")
        self.assertEqual(sources[0]["kind"], "monitor")
        self.assertEqual(logo["app"], "xterm")

    def test_thumbnails_decode(self):
        self.assertEqual(image_size(self.report["thumbScreen"], "/tmp/ql-e2e-thumb1.jpg"), (384, 216, "JPEG"))
        w, h, kind = image_size(self.report["thumbWindow"], "/tmp/ql-e2e-thumb2.jpg")
        self.assertEqual(kind, "JPEG")
        self.assertTrue(w <= 384 and h <= 216 and (w == 384 or h == 216), (w, h))
        self.assertIsNone(self.report["thumbBad"])

    def test_capture_session_delivers_frames_then_ends(self):
        self.assertEqual(self.report["start"], {"ok": None})
        seqs = self.report["seqs"]
        self.assertEqual(len(seqs), 4, self.report.get("frameError"))
        self.assertEqual(seqs, sorted(seqs))
        self.assertGreaterEqual(seqs[0], 1)
        self.assertEqual(self.report["jpegHead"], [0xFF, 0xD8, 0xFF])
        # The last reply, byte for byte: its sequence number, then a whole JPEG of the asked size.
        reply = base64.b64decode(self.report["frameBytes"])
        self.assertEqual(struct.unpack("<Q", reply[:8])[0], seqs[-1])
        self.assertEqual(reply[-2:], b"\xff\xd9")
        with open("/tmp/ql-e2e-frame.jpg", "wb") as f:
            f.write(reply[8:])
        decoded = subprocess.run(["identify", "-regard-warnings", "-format", "%w %h %m", "/tmp/ql-e2e-frame.jpg"],
                                 capture_output=True, text=True)
        self.assertEqual(decoded.returncode, 0, decoded.stderr)
        w, h, kind = decoded.stdout.split()
        self.assertEqual(kind, "JPEG")
        self.assertTrue(0 < int(w) <= 640 and 0 < int(h) <= 360, decoded.stdout)
        self.assertEqual(self.report["manyOk"], 1000)
        self.assertIsNone(self.report["stop"])
        self.assertEqual(self.report["afterStop"], {"err": "ended"})

    def test_sound_slot(self):
        self.assertEqual(self.report["audStart"], {"ok": 48000})
        self.assertGreater(self.report["audReadBytes"], 0, "a tone was playing")
        self.assertEqual(self.report["audReadBytes"] % 8, 0)
        # The samples as sent: float32 little-endian, left and right, the 440 Hz tone on both.
        # Bytes lost, doubled or shifted would break the pairs and the smooth wave.
        self.assertIn("audBytes", self.report, "the tone was heard")
        self.assertIs(self.report.get("audKeptIntact"), True, "a kept reply changed under the page")
        raw = base64.b64decode(self.report["audBytes"])
        self.assertEqual(len(raw) % 8, 0)
        samples = struct.unpack("<%df" % (len(raw) // 4), raw)
        left, right = samples[0::2], samples[1::2]
        self.assertEqual(left, right)
        self.assertLessEqual(max(abs(v) for v in left), 1.0)
        # Where the tone sounds (silence may come first, or fill a gap on a loaded machine), a
        # 440 Hz wave of amplitude at most 1 moves at most 2*pi*440/48000 per sample.
        steps = [abs(b - a) for a, b in zip(left, left[1:]) if a != 0 and b != 0]
        self.assertGreater(len(steps), 480, "the tone is in the samples")
        self.assertLess(max(steps), 0.07)
        self.assertIsNone(self.report["audStop"])
        self.assertEqual(self.report["audAfterStop"], {"err": "ended"})

    def test_bad_input_is_rejected_or_ignored_never_fatal(self):
        bad = self.report["bad"]
        for key in ("array", "number", "raw"):
            self.assertIn("err", bad[key], key)
            self.assertIsInstance(bad[key]["err"], str)
        self.assertIsInstance(bad["rawSources"]["ok"], list)
        self.assertEqual(bad["huge"], {"ok": None})
        self.assertEqual(bad["nested"], {"ok": None})
        self.assertEqual(bad["deepArgs"], {"ok": None})
        self.assertEqual(bad["unknown"], {"err": "Command cap_Sources not allowed by ACL"})
        self.assertEqual(bad["service"], {"err": "Command plugin:notification|notify not allowed by ACL"})
        self.assertIsNone(self.program.poll(), "the program must survive bad input")

    def test_info_then_visible(self):
        self.assertEqual(self.report["events"], ["info", "visible"])
        self.assertEqual(self.report["info"]["version"], "1.0.18")
        self.assertEqual(self.report["info"]["platform"], "linux")

    def test_update_check_reports_to_the_page(self):
        self.assertEqual(self.report["updateEvents"], [{"pct": 0, "state": "downloading"}, {"state": "none", "version": "1.0.0"}])
        with self.server.lock:
            requests = [(p, ua) for p, ua in self.server.requests if p.startswith("/dl/version.json")]
        self.assertEqual(len(requests), 1)
        self.assertRegex(requests[0][0], r"^/dl/version\.json\?t=\d+$")
        self.assertEqual(requests[0][1], "quillory-chats/1.0.18")

    def test_in_app_window_may_call_nothing(self):
        self.assertIsNotNone(self.web_report, "the in-app window's page never reported")
        self.assertEqual(self.web_report["hasNative"], "object")
        self.assertEqual(self.web_report.get("err"), "Command cap_sources not allowed by ACL")


    def test_leaving_the_page_with_calls_in_flight(self):
        self.assertIsNotNone(self.nav_report, "the next page never reported")
        self.assertGreaterEqual(self.nav_report.get("sources", 0), 1)
        self.assertIsNone(self.nav_report.get("stop", "missing"))
        time.sleep(1.0)  # the abandoned replies arrive meanwhile
        self.assertIsNone(self.program.poll(), "replies to a page that is gone must not hurt")


if __name__ == "__main__":
    unittest.main(verbosity=2)
