#!/usr/bin/env python3
"""Attacks on the page bridge, tried on the real program by real pages.

Runs under tests/support/run-with-servers --netns --wm --dbus. Two page servers: the allowed
origin http://localhost:3100 and a foreign one on port 3200, reached as http://127.0.0.1:3200 (a
host outside the navigation list: the system browser) and as http://localhost:3200 (the local
machine on another port: kept in the main window, no access). The system browser is a recording
script made the default handler of http and https in a private XDG data and config folder.

One program start runs the whole chain (tests/e2e/site/attack/main.js drives it); each test then
reads what the pages reported.
"""
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import stop_processes, wait_for  # noqa: E402
from page_server import PageServer  # noqa: E402

PROGRAM = os.path.join(os.environ["QL_BINARY_DIR"], "src", "app", "quillory-chats")
FOREIGN = "http://127.0.0.1:3200"
NEIGHBOUR = "http://localhost:3200"
ACL = "Command {} not allowed by ACL"
CLIPBOARD_SECRET = "clipboard-secret-7Qx"


def install_recording_browser(home):
    """Makes a script that appends each URL it is given to a log the default http(s) handler."""
    data = os.path.join(home, "xdg-data")
    config = os.path.join(home, "xdg-config")
    os.makedirs(os.path.join(data, "applications"), exist_ok=True)
    os.makedirs(config, exist_ok=True)
    log = os.path.join(home, "browser.log")
    script = os.path.join(home, "browser.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{log}'\n")
    os.chmod(script, 0o755)
    with open(os.path.join(data, "applications", "ql-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recording browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=ql-test-browser.desktop\n"
                "x-scheme-handler/https=ql-test-browser.desktop\n")
    return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config}, log


class AttacksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.allowed = PageServer(3100)
        cls.foreign = PageServer(3200)
        for server in (cls.allowed, cls.foreign):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        home = os.environ["HOME"]
        env_dirs, cls.browser_log = install_recording_browser(home)
        # A secret on the clipboard, served by xclip until the suite ends.
        cls.clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "0", "-quiet"],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.clip.stdin.write(CLIPBOARD_SECRET.encode())
        cls.clip.stdin.close()
        env = dict(os.environ, **env_dirs, QLCHATS_BASE="http://localhost:3100",
                   QLCHATS_AS=f"attack&foreign={FOREIGN}&neighbour={NEIGHBOUR}")
        cls.program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cls.start = cls.allowed.wait_report("/report-main-start", 60)
        cls.web = cls.foreign.wait_report("/report-web", 60)
        cls.flood = cls.allowed.wait_report("/report-main-flood", 90)
        cls.web_flood = cls.foreign.wait_report("/report-web-flood", 30)
        cls.frames = cls.allowed.wait_report("/report-main-frames", 60)
        cls.nav = cls.allowed.wait_report("/report-main-nav", 60)
        cls.foreign_page = cls.foreign.wait_report("/report-foreign", 30)
        cls.foreign_stayed = cls.foreign.wait_report("/report-foreign-stayed", 30)
        time.sleep(3)  # the failed load with markup, shown last
        cls.crash = cls.allowed.reports.get("/report-main-crash")

    @classmethod
    def tearDownClass(cls):
        stop_processes((cls.program, cls.clip))
        for server in (cls.allowed, cls.foreign):
            server.shutdown()
            server.server_close()

    def browser_urls(self):
        try:
            with open(self.browser_log) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def requests(self, server):
        with server.lock:
            return [path for path, _ in server.requests]

    def test_0_program_survives_and_the_chain_ran(self):
        self.assertIsNone(self.crash)
        self.assertIsNotNone(self.start, "the allowed page never reported")
        self.assertIsNone(self.program.poll(), "the program must survive every attack")

    def test_allowed_page_works_and_its_own_traps_catch_no_secret(self):
        self.assertIsInstance(self.start["baseline"].get("ok"), list, self.start["baseline"])
        self.assertEqual(self.start["underTraps"], {"ok": None})
        self.assertIn("err", self.start["underTrapsBytes"])  # refused for its argument, but answered
        self.assertIsNone(self.start["trapSecret"])
        self.assertFalse(self.start["sourceHasSecret"])

    def test_foreign_site_in_the_web_window_gets_nothing(self):
        self.assertIsNotNone(self.web, "the in-app window's page never reported")
        self.assertEqual(self.web["call"], {"err": ACL.format("cap_sources")})
        self.assertIsNone(self.web["stolen"])
        self.assertEqual(self.web["routes"]["granted"], [])

    def test_web_window_cannot_read_the_clipboard_but_the_main_page_can(self):
        self.assertIn(CLIPBOARD_SECRET, repr(self.start["clipboard"]), "the planted secret must be readable in main")
        self.assertNotIn(CLIPBOARD_SECRET, repr(self.web["clipboard"]))

    def test_deep_payloads_never_stall_the_allowed_page(self):
        self.assertIsNotNone(self.flood, "the allowed page never finished its pings")
        self.assertIsNotNone(self.web_flood, "the foreign page never finished its flood")
        pings = self.flood["pings"]
        self.assertTrue(all(p["ok"] for p in pings), pings[:5])
        during = [p for p in pings if self.web_flood["start"] - 500 <= p["at"] <= self.web_flood["end"]]
        self.assertTrue(during, "no call of the allowed page overlapped the flood")
        slow = [(p["at"] - self.web_flood["start"], p["ms"]) for p in pings if p["ms"] >= 1000]
        self.assertEqual(slow, [], "calls (ms after the flood began, ms to answer) slower than 1 s; "
                         f"flood {self.web_flood['end'] - self.web_flood['start']} ms")
        # Refused for its size before it leaves the page's process, or for its caller before
        # anything of it is read.
        self.assertEqual(len(self.web_flood["replies"]), 3)
        for reply in self.web_flood["replies"]:
            self.assertRegex(reply, "not allowed by ACL|larger than 8 MiB")
        self.assertEqual(self.flood["deepMsg"], {"ok": None})
        self.assertIn("err", self.flood["oversized"])
        self.assertEqual(self.flood["afterDeep"], {"ok": None})

    def test_frames_inside_the_allowed_page_get_nothing(self):
        self.assertIsNotNone(self.frames)
        for kind in ("cross", "blob", "data"):
            report = self.frames[kind]
            self.assertIsNotNone(report, f"the {kind} frame never reported")
            self.assertEqual(report["api"], "undefined", kind)
            self.assertEqual(report["granted"], [], kind)

    def test_foreign_iframe_loads_in_place_and_opens_no_browser(self):
        self.assertIsNotNone(self.frames and self.frames["cross"], "the foreign frame did not load")
        self.assertFalse([u for u in self.browser_urls() if "frame.html" in u or u.startswith("data:")])

    def test_ql_addresses_with_markup_are_refused_in_place(self):
        self.assertIsNotNone(self.nav)
        for case in ("byScript", "byLink", "unknownFile"):
            self.assertTrue(self.nav[case], case)
        self.assertFalse([u for u in self.browser_urls() if u.startswith("ql:")])
        for server in (self.allowed, self.foreign):
            self.assertEqual([p for p in self.requests(server) if p.startswith("/xss")], [])

    def test_foreign_navigation_and_redirect_open_the_browser_once(self):
        self.assertTrue(self.nav["foreign"])
        self.assertTrue(self.nav["redirect"])
        urls = self.browser_urls()
        self.assertEqual(urls.count(FOREIGN + "/attack/elsewhere.html"), 1, urls)
        self.assertEqual(urls.count(FOREIGN + "/attack/redirected.html"), 1, urls)
        self.assertEqual(len(urls), 2, urls)

    def test_foreign_page_in_the_main_window_gets_nothing(self):
        self.assertIsNotNone(self.foreign_page, "the redirect to the neighbour port did not load")
        self.assertTrue(self.foreign_page["url"].startswith(NEIGHBOUR), self.foreign_page["url"])
        self.assertEqual(self.foreign_page["call"], {"err": ACL.format("cap_frame")})
        self.assertIsNone(self.foreign_page["stolen"])
        self.assertEqual(self.foreign_page["routes"]["granted"], [])
        self.assertIsNotNone(self.foreign_stayed, "a ql: address took the foreign page away")
        self.assertEqual([p for p in self.requests(self.foreign) if p.startswith("/xss")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
