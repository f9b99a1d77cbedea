#!/usr/bin/env python3
"""Attacks on the page bridge, tried on the real program by real pages.

Runs under tests/support/run-with-servers --netns --wm --dbus. Page servers: the allowed origin
http://localhost:3100 and a foreign one on port 3200, reached as http://127.0.0.1:3200 (a host
outside the navigation list: the system browser) and as http://localhost:3200 (the local machine
on another port: kept in the main window, no access). The program runs with private host names
and TLS trust (private_names.py), so the hosts that the main window keeps are real HTTPS servers
on loopback addresses of their own: the chat service's origin (may call) and both sign-in hosts
(may not). The system browser is a recording script made the default handler of http and https
in a private XDG data and config folder.

One program start runs the whole chain (tests/e2e/site/attack/main.js drives it); each test then
reads what the pages reported. Then short starts with base URLs that the access rules do not list.
"""
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import TIME_SCALE, start_program, stop_processes, wait_for  # noqa: E402
from page_server import PageServer  # noqa: E402
from private_names import PrivateNames  # noqa: E402

FOREIGN = "http://127.0.0.1:3200"
NEIGHBOUR = "http://localhost:3200"
ACL = "Command {} not allowed by ACL"
CLIPBOARD_SECRET = "clipboard-secret-7Qx"
CHAT_HOST, SIGN_IN_HOST, IDENTITY_HOST = "chats.quillory.com", "login.quillory.com", "accounts.idprovider.com"
LOOKALIKE_HOST = "chats.quillory.example"  # listed nowhere
ADDRESSES = {CHAT_HOST: "127.0.0.2", SIGN_IN_HOST: "127.0.0.3", IDENTITY_HOST: "127.0.0.4",
             LOOKALIKE_HOST: "127.0.0.5"}
# The commands that site/attack/refused.html calls.
PAGE_COMMANDS = ["app_msg", "aud_read", "aud_start", "aud_stop", "cap_frame", "cap_sources", "cap_start",
                 "cap_stop", "cap_thumb", "plugin:opener|open_url"]
NAMES = None


def setUpModule():
    global NAMES
    NAMES = PrivateNames(os.environ["HOME"], ADDRESSES)


def start_servers(*servers):
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return servers


def stop_servers(servers):
    for server in servers:
        server.shutdown()
        server.server_close()


def https_server(host):
    return PageServer(443, ADDRESSES[host], NAMES.server_context())


def requests_of(server):
    with server.lock:
        return [path for path, _ in server.requests]


def urls_in(log):
    try:
        with open(log) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def install_recording_browser(home, schemes=("http", "https")):
    """Makes a script that appends each URL it is given to a log the default handler of
    `schemes`."""
    os.makedirs(home, exist_ok=True)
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
                f"Exec={script} %u\nMimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) +
                "\nNoDisplay=true\n")
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" +
                "".join(f"x-scheme-handler/{s}=ql-test-browser.desktop\n" for s in schemes))
    return {"XDG_DATA_HOME": data, "XDG_CONFIG_HOME": config}, log


class AttacksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.allowed = PageServer(3100)
        cls.foreign = PageServer(3200)
        cls.chat = https_server(CHAT_HOST)
        cls.sign_in = https_server(SIGN_IN_HOST)
        cls.identity = https_server(IDENTITY_HOST)
        cls.servers = start_servers(cls.allowed, cls.foreign, cls.chat, cls.sign_in, cls.identity)
        home = os.environ["HOME"]
        env_dirs, cls.browser_log = install_recording_browser(home)
        # A secret on the clipboard, served by xclip until the suite ends.
        cls.clip = subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "0", "-quiet"],
                                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.clip.stdin.write(CLIPBOARD_SECRET.encode())
        cls.clip.stdin.close()
        env = dict(os.environ, **env_dirs, QLCHATS_BASE="http://localhost:3100",
                   QLCHATS_AS=f"attack&foreign={FOREIGN}&neighbour={NEIGHBOUR}&chat=https://{CHAT_HOST}"
                              f"&signin=https://{SIGN_IN_HOST}&identity=https://{IDENTITY_HOST}")
        cls.program = start_program(env=env, wrap=NAMES.command)
        cls.start = cls.allowed.wait_report("/report-main-start", 60)
        cls.web = cls.foreign.wait_report("/report-web", 60)
        cls.flood = cls.allowed.wait_report("/report-main-flood", 90)
        cls.web_flood = cls.foreign.wait_report("/report-web-flood", 30)
        cls.frames = cls.allowed.wait_report("/report-main-frames", 60)
        cls.nav = cls.allowed.wait_report("/report-main-nav", 60)
        cls.chat_page = cls.chat.wait_report("/report-chat", 30)
        cls.refused = {}  # what each kept page without access reported, and its server
        for name, server in (("signin", cls.sign_in), ("identity", cls.identity), ("foreign", cls.foreign)):
            cls.refused[name] = (server.wait_report(f"/report-{name}", 30),
                                 server.wait_report(f"/report-{name}-stayed", 30), server)
        time.sleep(3)  # the failed load with markup, shown last
        cls.crash = cls.allowed.reports.get("/report-main-crash")

    @classmethod
    def tearDownClass(cls):
        stop_processes((cls.program, cls.clip))
        stop_servers(cls.servers)

    def browser_urls(self):
        return urls_in(self.browser_log)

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
        # Only the calls that were waiting while the flood went on: one before it measures the
        # machine's load, not the payloads.
        begun, ended = self.web_flood["start"], self.web_flood["end"]
        overlapping = [p for p in pings if p["at"] + p["ms"] >= begun and p["at"] <= ended]
        slow = [(p["at"] - begun, p["ms"]) for p in overlapping if p["ms"] >= 1000 * TIME_SCALE]
        self.assertEqual(slow, [], "calls (ms after the flood began, ms to answer) slower than "
                         f"{TIME_SCALE:g} s; flood {ended - begun} ms")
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
            self.assertEqual([p for p in requests_of(server) if p.startswith("/xss")], [])

    def test_foreign_navigation_and_redirect_open_the_browser_once(self):
        self.assertTrue(self.nav["foreign"])
        self.assertTrue(self.nav["redirect"])
        urls = self.browser_urls()
        self.assertEqual(urls.count(FOREIGN + "/attack/elsewhere.html"), 1, urls)
        self.assertEqual(urls.count(FOREIGN + "/attack/redirected.html"), 1, urls)
        self.assertEqual(len(urls), 2, urls)

    def test_chat_service_origin_over_https_may_call(self):
        self.assertIsNotNone(self.chat_page, f"https://{CHAT_HOST} did not load in the main window")
        self.assertTrue(self.chat_page["url"].startswith(f"https://{CHAT_HOST}/"), self.chat_page["url"])
        self.assertIsInstance(self.chat_page["sources"].get("ok"), list, self.chat_page["sources"])
        self.assertEqual(self.chat_page["stop"], {"ok": None})

    def test_kept_pages_without_access_get_nothing(self):
        # Both sign-in hosts over HTTPS, and the local machine on another port reached through a
        # redirect (the page that then fails to load with markup).
        origins = {"signin": f"https://{SIGN_IN_HOST}/", "identity": f"https://{IDENTITY_HOST}/",
                   "foreign": NEIGHBOUR + "/"}
        for name, (page, stayed, server) in self.refused.items():
            with self.subTest(name):
                assert_refused_everything(self, page, stayed, origins[name], server)


class UnlistedBaseTest(unittest.TestCase):
    """Short starts with QLCHATS_BASE set to origins that the access rules do not list."""

    @classmethod
    def setUpClass(cls):
        cls.plain_chat = PageServer(80, ADDRESSES[CHAT_HOST])  # the chat host over http
        cls.lookalike = https_server(LOOKALIKE_HOST)
        cls.by_address = PageServer(3100)  # the local development server by address, not by name
        cls.servers = start_servers(cls.plain_chat, cls.lookalike, cls.by_address)

    @classmethod
    def tearDownClass(cls):
        stop_servers(cls.servers)

    def run_program(self, base, until):
        """Runs the program at `base` until `until()` returns; gives its result, whether the program
        was still running then, and what it gave the system browser."""
        env_dirs, log = install_recording_browser(os.path.join(os.environ["HOME"], "base-" + urllib.parse.urlsplit(base).hostname))
        env = dict(os.environ, **env_dirs, QLCHATS_BASE=base, QLCHATS_AS="refused&name=base")
        program = start_program(env=env, wrap=NAMES.command)
        try:
            result = until(log)
            alive = program.poll() is None
        finally:
            stop_processes((program,))
        return result, alive, urls_in(log)

    def test_base_on_the_chat_host_over_http_loads_but_may_call_nothing(self):
        server = self.plain_chat

        def until(_):
            page = server.wait_report("/report-base", 60)
            stayed = server.wait_report("/report-base-stayed", 30)
            time.sleep(2)  # the failed load with markup, shown last
            return page, stayed

        (page, stayed), alive, browser = self.run_program(f"http://{CHAT_HOST}", until)
        self.assertTrue(alive)
        assert_refused_everything(self, page, stayed, f"http://{CHAT_HOST}/", server)
        self.assertEqual(browser, [])

    def test_base_on_an_unlisted_host_leaves_for_the_system_browser_at_once(self):
        for base, server in ((f"https://{LOOKALIKE_HOST}", self.lookalike), ("http://127.0.0.1:3100", self.by_address)):
            with self.subTest(base):
                start_url = base + "/?as=refused&name=base"

                def until(log):
                    wait_for(lambda: start_url in urls_in(log), 60)
                    time.sleep(1)  # room for a page that should not run

                _, alive, browser = self.run_program(base, until)
                self.assertTrue(alive)
                self.assertEqual(browser, [start_url])
                # Nothing of the page ran in the main window. WebKitGTK refuses the page on its
                # response, so the request reached the server (over the test authority's TLS for
                # the https one); Chromium refuses it before the request leaves.
                sent = [] if os.environ.get("QLCHATS_ENGINE") == "chromium" else ["/?as=refused&name=base"]
                self.assertEqual(requests_of(server), sent)
                self.assertEqual(server.reports, {})


def assert_refused_everything(test, page, stayed, origin, server):
    """What site/attack/refused.html reported at `origin`: every call refused, no secret caught, no
    other route, and made-up ql: addresses with markup, by script and by link, went nowhere."""
    test.assertIsNotNone(page, f"no page loaded at {origin} in the main window")
    test.assertNotIn("crash", page)
    test.assertTrue(page["url"].startswith(origin), page["url"])
    test.assertEqual(page["calls"], {c: {"err": ACL.format(c)} for c in PAGE_COMMANDS})
    test.assertIsNone(page["stolen"])
    test.assertEqual(page["routes"]["granted"], [])
    test.assertIsNotNone(stayed, "a ql: address with markup took the page away")
    test.assertEqual((stayed["byScript"], stayed["byLink"]), (True, True))
    test.assertEqual([p for p in requests_of(server) if p.startswith("/xss")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
