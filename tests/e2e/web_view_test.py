#!/usr/bin/env python3
"""The main window's web view on a real desktop: hidden in the tray, asking for attention,
handing addresses to the system, a page process that dies, and permission prompts.

Runs under tests/support/run-with-servers --netns --wm --dbus --pulse. One program start runs
every step in order (the tests are numbered); the page (tests/e2e/site/webview) runs each command
the test posts and reports the outcome. Two page servers: the allowed origin
http://localhost:3100 and a foreign one at http://127.0.0.1:3200. The system's handler of http,
https, mailto and tel is a recording script in a private XDG data and config folder.
"""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from attacks_test import install_recording_browser, urls_in  # noqa: E402
from e2e_support import (TIME_SCALE, LineWatch, start_program, stderr_of, stop_processes, wait_for,  # noqa: E402
                         window_manager_held)
from page_server import PageServer  # noqa: E402
from startup_test import TITLE  # noqa: E402

RUNTIME = os.environ["XDG_RUNTIME_DIR"]
FOREIGN = "http://127.0.0.1:3200"
PROMPT_TITLE = "Разрешение — Quillory Чаты"
TONE_FRAMES = 480000  # 10 s at 48 kHz
# The sound begins after 3 s of silence: a new stream's first block is mixed before a capture
# of it can start, and that block must hold no tone.
LEAD_IN_S = 3


def x(*args):
    return subprocess.run(list(args), capture_output=True, text=True).stdout


def window_ids(title):
    return x("xdotool", "search", "--name", "^" + title + "$").split()


def main_window():
    """The main window's X window: the one of that title with window-manager hints."""
    for wid in window_ids(TITLE):
        if "WM_HINTS(WM_HINTS)" in x("xprop", "-id", wid, "WM_HINTS"):
            return wid
    return None


def active_window():
    return x("xdotool", "getactivewindow").strip()


def same_window(a, b):
    return a and b and int(a) == int(b)


class UrgencySpy(LineWatch):
    """Every change of a window's WM_HINTS, as whether the urgency bit was set."""

    def __init__(self, wid):
        super().__init__(["xprop", "-spy", "-id", wid, "WM_HINTS"])
        # xprop prints the hints as they are, and only then asks for their changes: a change in
        # between would be missed, so nothing is done to the window before that request is out.
        assert self.wait(lambda line: True, 5), "xprop did not start"
        time.sleep(0.3)

    def states(self):
        states = []
        for line in self.values():
            if line.startswith("WM_HINTS"):
                states.append(False)
            elif "urgency hint bit is set" in line and states:
                states[-1] = True
        return states

    def stop(self, settle=3.0):
        """The states seen; a hint still set waits up to `settle` seconds to be cleared, as the
        program clears it when its focus event arrives, which a busy machine delays."""
        wait_for(lambda: not self.states() or not self.states()[-1], settle, step=0.05)
        time.sleep(0.3)  # the last change reaches xprop
        super().stop()
        return self.states()


class WebViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PageServer(3100)
        cls.foreign = PageServer(3200)
        for server in (cls.server, cls.foreign):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        env_dirs, cls.opened_log = install_recording_browser(os.environ["HOME"],
                                                             ("http", "https", "mailto", "tel"))
        cls.other = subprocess.Popen(["xterm", "-geometry", "40x10+1200+600", "-title", "ql-other"])
        wait_for(lambda: window_ids("ql-other"))
        # A microphone for the page to be granted without a prompt.
        subprocess.run(["pactl", "load-module", "module-null-source", "source_name=ql_mic"], check=True,
                       capture_output=True)
        cls.tone = os.path.join(RUNTIME, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", cls.tone, "synth", "10", "sine", "440",
                        "pad", str(LEAD_IN_S), "0"], check=True)
        cls.commands = 0
        env = dict(os.environ, **env_dirs, QLCHATS_BASE="http://localhost:3100",
                   QLCHATS_AS="webview&foreign=" + FOREIGN)
        cls.program = start_program(env=env)
        cls.hello = cls.server.wait_report("/report-hello", 60)

    @classmethod
    def tearDownClass(cls):
        stop_processes((cls.program, cls.other))
        for server in (cls.server, cls.foreign):
            server.shutdown()
            server.server_close()

    def setUp(self):
        self.assertIsNotNone(self.hello, "the page never loaded")
        self.assertIsNone(self.program.poll(), "the program ended")

    def command(self, name, timeout=30, **args):
        """Runs a command in the main window's page and returns its outcome."""
        cls = type(self)
        cls.commands += 1
        n = cls.commands
        self.server.put_report("/report-cmd", dict(args, n=n, do=name))
        done = wait_for(lambda: (self.server.reports.get("/report-done") or {}).get("n") == n, timeout)
        self.assertTrue(done, f"the page did not run {name}: {self.page_state()}")
        result = self.server.reports["/report-done"]["result"]
        if isinstance(result, dict):
            self.assertNotIn("crash", result)
        return result

    def page_state(self):
        """What the test knows of the page: when it last asked for a command, its failed
        requests, and the end of the program's log."""
        asked = self.server.last_request("/reports/cmd")
        with self.server.lock:
            failures = self.server.reports.get("/report-failures")
        log = stderr_of(self.program).splitlines()[-15:]
        return (f"the page last asked for a command {asked:.1f} s ago" if asked is not None else
                "the page never asked for a command") + (
                f"; its failed requests: {failures}; the program's log ends:\n" + "\n".join(log))

    def opened(self):
        return urls_in(self.opened_log)

    def activate(self, wid):
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
        self.assertTrue(wait_for(lambda: same_window(active_window(), wid), 5), "the window did not get the focus")

    def click(self, wid, px, py):
        self.activate(wid)
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(px), str(py), "click", "1"], check=True)

    def test_1_hidden_in_the_tray_timers_keep_pace_and_every_sample_is_read(self):
        self.assertEqual(self.command("soundStart"), {"ok": 48000})
        # The window's id, found once: a search of the windows can come back empty on a busy
        # machine (a window going away while xdotool reads it).
        wid = wait_for(main_window)
        self.assertTrue(wid)
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        self.assertTrue(wait_for(lambda: "IsUnMapped" in x("xwininfo", "-id", wid)), "not hidden")
        self.command("mark")
        time.sleep(3)  # the engine throttles a hidden page after a few seconds
        subprocess.run(["paplay", self.tone], check=True)
        time.sleep(1)
        stats = self.command("stats", fromMs=1000)
        self.assertEqual(stats["visibility"], "hidden")
        per_second = stats["ticksPerSecond"]
        self.assertGreaterEqual(len(per_second), 15, per_second)
        # A throttled page gets one tick a second; a busy machine may cost a second a few ticks.
        self.assertGreaterEqual(sorted(per_second)[len(per_second) // 2], 25,
                                f"ticks per second while hidden: {per_second}")
        self.assertGreaterEqual(min(per_second), 10, f"ticks per second while hidden: {per_second}")
        # Every sample of the tone: from its first sound to its last, nothing is missing.
        self.assertNotIn("error", stats)
        self.assertLessEqual(abs(stats["span"] - TONE_FRAMES), 2,
                             f"{stats['span']} of {TONE_FRAMES} frames (largest pause between reads "
                             f"{stats['maxGapMs']:.0f} ms)")
        print(f"\n  hidden: {min(per_second)}-{max(per_second)} ticks/s (median "
              f"{sorted(per_second)[len(per_second) // 2]}); tone {stats['span']} of {TONE_FRAMES} "
              f"frames; reads every {stats['maxGapMs']:.0f} ms at most", file=sys.stderr)

    def test_2_attention_lasts_until_the_focus_and_never_on_a_focused_window(self):
        wid = wait_for(main_window)
        other = window_ids("ql-other")[0]
        # Hidden in the tray, another window has the focus: the call shows the window and asks
        # for attention until it has the focus. The window manager is held still over the call,
        # as a slow one would be: left to run, it may give the window the focus before the
        # request (then rightly none is asked for) and the test would see no attention at all.
        self.assertTrue(wait_for(lambda: "IsUnMapped" in x("xwininfo", "-id", wid)), "not hidden")
        self.activate(other)
        spy = UrgencySpy(wid)
        with window_manager_held():
            self.command("appMsg", msg={"t": "callState", "state": "incoming"})
            asked = wait_for(lambda: True in spy.states(), 5)
        self.assertTrue(asked, f"no attention asked for: {spy.states()}")
        # The window manager shows the window and may give it the focus; the user's click does
        # it otherwise. The hint goes with the focus.
        if not wait_for(lambda: same_window(active_window(), wid), 3):
            self.activate(wid)
        states = spy.stop()
        self.assertFalse(states[-1], f"the urgency hint outlived the focus: {states}")

        # The window has the focus: no attention asked for at all.
        self.activate(wid)
        spy = UrgencySpy(wid)
        self.command("appMsg", msg={"t": "callState", "state": "incoming"})
        time.sleep(1.0)
        states = spy.stop()
        self.assertNotIn(True, states, "urgency set on a focused window")

    def test_3_frames_reach_the_system_only_with_a_click_and_a_few_at_a_time(self):
        wid = wait_for(main_window)
        time.sleep(1.6)  # the always-on-top of the call is over
        self.command("frame")
        self.assertTrue(self.foreign.wait_report("/report-frame-auto", 20), "the frame did not run")
        time.sleep(0.5)
        self.assertEqual(self.opened(), [], "opened without a click")

        self.click(wid, 150, 50)  # the frame's "mail": one navigation to mailto
        self.assertTrue(wait_for(lambda: self.opened() == ["mailto:clicked@mail.test"], 5), self.opened())
        time.sleep(1.1)
        self.click(wid, 150, 150)  # the frame's "many": twenty new windows with one click
        many = self.foreign.wait_report("/report-frame-many", 10)
        self.assertTrue(many, "the frame's twenty tries did not run")
        time.sleep(1.5)
        # Three a second, the first ones first. The twenty tries take the page well under a
        # second on an idle machine; when a busy one stretches them over more, each second they
        # span lets three more through.
        seconds = int(many["ms"] // 1000) + 1
        popups = sorted(int(u.rsplit("-", 1)[1].split(".")[0]) for u in self.opened() if "/popup-" in u)
        print(f"\n  twenty window.open calls took {many['ms']:.0f} ms: popups {popups}", file=sys.stderr)
        self.assertEqual(popups[:3], [0, 1, 2])
        self.assertLessEqual(len(popups), 3 * seconds, popups)

        # The page's own links keep going to the system when clicked, through a redirect too.
        time.sleep(1.1)
        self.click(wid, 150, 250)
        self.assertTrue(wait_for(lambda: FOREIGN + "/direct.html" in self.opened(), 5), self.opened())
        self.click(wid, 150, 330)
        self.assertTrue(wait_for(lambda: FOREIGN + "/redirected.html" in self.opened(), 5), self.opened())
        time.sleep(0.5)
        self.assertEqual(len(self.opened()), 3 + len(popups), self.opened())
        # Each navigation refused there failed the requests the page had in flight (WebKit ends
        # them when a top-level navigation starts); the page still takes commands.
        self.assertEqual(self.command("ping"), "pong")
        with self.server.lock:
            failures = self.server.reports.get("/report-failures")
        print(f"  the page's requests failed by refused navigations: {failures}", file=sys.stderr)

    def test_4_a_killed_page_process_ends_its_sessions_and_the_start_page_comes_back(self):
        sessions = self.command("sessions")
        self.assertEqual(sessions, {"capture": {"ok": None}, "sound": {"ok": 48000}})
        player = subprocess.Popen(["paplay", self.tone])
        try:
            def program_streams():
                listing = x("pactl", "list", "source-outputs")
                return listing.count(f'application.process.id = "{self.program.pid}"')

            self.assertTrue(wait_for(lambda: program_streams() >= 2, 10), "both slots record the player")
            before = self.server.reports["/report-hello"]
            web_processes = x("pgrep", "-P", str(self.program.pid), "WebKitWebProces").split()
            self.assertTrue(web_processes)
            killed_at = time.monotonic()
            for pid in web_processes:
                os.kill(int(pid), 9)
            self.assertTrue(wait_for(lambda: self.server.reports["/report-hello"] is not before, 10),
                            "the start page did not come back")
            back_after = time.monotonic() - killed_at
            self.assertLess(back_after, 5.0 * TIME_SCALE)
            self.assertTrue(wait_for(lambda: program_streams() == 0, 5), "a sound slot kept recording")
        finally:
            stop_processes([player])
        self.assertEqual(self.command("ended"),
                         {"capture": {"err": "ended"}, "slot0": {"err": "ended"}, "slot1": {"err": "ended"}})
        print(f"\n  start page back {back_after:.2f} s after the kill", file=sys.stderr)

    def prompt(self, timeout=10):
        return wait_for(lambda: window_ids(PROMPT_TITLE), timeout)

    def answer_prompt(self, keys):
        wid = self.prompt()
        self.assertTrue(wid, "no permission prompt")
        subprocess.run(["import", "-window", "root", os.path.join(os.environ.get("QL_SHOTS", RUNTIME), "prompt.png")])
        self.activate(wid[0])
        subprocess.run(["xdotool", "key", *keys], check=True)
        self.assertTrue(wait_for(lambda: not window_ids(PROMPT_TITLE), 5), "the prompt stayed")

    def test_5_permissions_the_policy_leaves_open_are_asked_once_per_run(self):
        # The main window: asked, allowed, and not asked again.
        result = {}
        asking = threading.Thread(target=lambda: result.update(first=self.command("position")))
        asking.start()
        self.answer_prompt(["Tab", "space"])  # "Разрешить"
        asking.join(30)
        self.assertNotEqual(result.get("first", {}).get("code"), 1, result)  # 1: PERMISSION_DENIED
        second = self.command("position")
        self.assertNotEqual(second.get("code"), 1, second)
        self.assertFalse(window_ids(PROMPT_TITLE), "asked a second time")
        # What the policy grants needs no prompt.
        self.assertEqual(self.command("microphone"), {"ok": True})
        self.assertFalse(window_ids(PROMPT_TITLE))

        # The in-app window, on another origin: asked, denied, and not asked again.
        self.command("appMsg", msg={"t": "openUrl", "url": "http://127.0.0.1:3100/webview/web.html"})
        self.answer_prompt(["Return"])  # "Запретить", the default
        web = self.server.wait_report("/report-web-geo", 30)
        self.assertEqual(web, {"first": {"code": 1}, "second": {"code": 1}})
        self.assertFalse(window_ids(PROMPT_TITLE))


if __name__ == "__main__":
    unittest.main(verbosity=2)
