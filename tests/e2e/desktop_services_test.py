#!/usr/bin/env python3
"""The real program and the desktop's services: a tray host that starts after the program, a
notification server that reads markup, a flood of single-instance peers, and a session bus that
goes away under the program and comes back.

Runs under tests/support/run-with-servers --netns --wm --dbus. The desktop's side (the tray's
StatusNotifierWatcher, the notification server) is played by fake_desktop_services, built from
tests/shell_services. Serves the page on http://localhost:3100; with QLCHATS_AS=services the page
keeps calling a main-thread command and posts its slowest answer twice a second to /report-ping.
"""
import json
import os
import resource
import socket
import struct
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (BUS_CONFIG, TIME_SCALE, LineWatch, PageServerTest, start_program,  # noqa: E402
                          stop_processes, wait_for)
from startup_test import TITLE, dbus_get, dbusmenu_item_id, program_windows, sni_item_name  # noqa: E402

FAKE_DESKTOP = os.path.join(os.environ["QL_BINARY_DIR"], "tests", "shell_services",
                            "fake_desktop_services")
RUNTIME = os.environ["XDG_RUNTIME_DIR"]


class FakeDesktop(LineWatch):
    """fake_desktop_services, with the JSON lines it prints collected on a thread."""

    def __init__(self, *args, env=None):
        super().__init__([FAKE_DESKTOP, *args], parse=json.loads, env=env)
        if not self.wait(lambda line: line.get("ready")):
            raise AssertionError("fake_desktop_services did not start")


def limit_descriptors():
    """The program gets the usual 1,024 descriptors, whatever the test raised its own limit to."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def connect_unix(path, timeout=10.0):
    """A connected socket; a full backlog (the program busy) is waited out up to `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX)
        s.setblocking(False)
        try:
            s.connect(path)
            return s
        except BlockingIOError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def item_name(pid):
    return f"org.kde.StatusNotifierItem-{pid}-1"


class DesktopServicesTest(PageServerTest):
    def setUp(self):
        self.procs = []
        self.fakes = []
        with self.server.lock:
            self.server.reports.pop("/report-ping", None)

    def tearDown(self):
        stop_processes(self.procs)
        for fake in self.fakes:
            fake.stop()
        wait_for(lambda: not program_windows(), timeout=10)

    def start(self, *args, mode="services", env=None):
        env = dict(env or os.environ, QLCHATS_BASE="http://localhost:3100", QLCHATS_AS=mode)
        p = start_program(*args, env=env, preexec_fn=limit_descriptors)
        self.procs.append(p)
        return p

    def fake_desktop(self, *args, env=None):
        fake = FakeDesktop(*args, env=env)
        self.fakes.append(fake)
        return fake

    def ping(self):
        """The page's latest report: {"seq", "worst" (ms), "count"}, or {} before the first."""
        with self.server.lock:
            return dict(self.server.reports.get("/report-ping") or {})

    def watch_pings(self, seconds):
        """The page's reports over the next `seconds`, one per half second it posted."""
        seen = {}
        deadline = time.monotonic() + seconds * TIME_SCALE
        while time.monotonic() < deadline:
            report = self.ping()
            if report:
                seen[report["seq"]] = report
            time.sleep(0.1)
        return [seen[k] for k in sorted(seen)]

    def test_tray_icon_appears_when_the_tray_host_starts_after_the_program(self):
        p = self.start("--hidden")
        self.assertTrue(wait_for(lambda: sni_item_name(p.pid), timeout=60), "no tray item on the bus")
        # The panel starts, and later starts again taking its name a moment before it serves
        # its watcher object, as some do.
        for panel in (["--watcher"], ["--watcher", "--serve-after", "500"]):
            with self.subTest(panel=panel):
                panel = self.fake_desktop(*panel)
                self.assertTrue(panel.wait(lambda line: line.get("registered") == item_name(p.pid)),
                                "the item did not register with a watcher that came later")
                panel.stop()
        self.assertIsNone(p.poll())

    def test_notification_body_reaches_the_server_escaped_with_an_icon(self):
        server = self.fake_desktop("--notifications", "body,body-markup,actions")
        body = 'if (a<b && c>d) <a href="https://x.test/">x</a>'
        query = "&title=" + urllib.parse.quote("Тест <1>") + "&notify=" + urllib.parse.quote(body)
        p = self.start("--hidden", mode="services" + query)
        shown = server.wait(lambda line: "notify" in line, timeout=60)
        self.assertIsNotNone(shown, "no notification reached the server")
        shown = shown["notify"]
        self.assertEqual(shown["body"], "if (a&lt;b &amp;&amp; c&gt;d) &lt;a href=\"https://x.test/\"&gt;"
                                        "x&lt;/a&gt;")
        self.assertEqual(shown["summary"], "Тест <1>")
        self.assertEqual(shown["app"], TITLE)
        self.assertRegex(shown["image"], r"^[1-9]\d*x[1-9]\d*$", "no icon with the notification")
        self.assertIsNone(p.poll())

    def test_single_instance_peers_leave_the_page_answering(self):
        p = self.start()
        self.assertTrue(wait_for(lambda: self.ping().get("seq", 0) >= 3, timeout=60),
                        "the page never reported")
        time.sleep(1.0)
        before = resident_kib(p.pid)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        path = os.path.join(RUNTIME, "com.quillory.chats.sock")
        peers = []
        try:
            for _ in range(1000):  # connect and say nothing
                peers.append(connect_unix(path))
            for i in range(100):  # announce a long message and push what the socket takes
                s = connect_unix(path)
                size = (8 << 20) if i % 2 == 0 else 64 * 1024 - 8
                try:
                    s.send(b"QLSI" + struct.pack("=I", size) + b"x" * min(size - 1, 256 << 10))
                except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                    pass
                peers.append(s)
            reports = self.watch_pings(3.0)
            most = resident_kib(p.pid)
            self.assertGreaterEqual(len(reports), 4, "the page's commands stopped answering")
            slowest = max(r["worst"] for r in reports)
            self.assertLess(slowest, 1000 * TIME_SCALE, f"a command took {slowest:.0f} ms")
            self.assertLess(most - before, 100 * 1024, f"RSS grew by {most - before} KiB")
            second = self.start("--hidden")
            self.assertEqual(second.wait(15), 0, "a second start did not get through")
        finally:
            for s in peers:
                s.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.assertIsNone(p.poll())

    def test_starts_without_a_session_bus(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(RUNTIME, "no-bus"))
        p = self.start(env=env)
        self.assertTrue(wait_for(lambda: self.ping().get("seq", 0) >= 2, timeout=60),
                        "the page never answered (exit %s)" % p.poll())
        self.assertIsNone(p.poll())

    def test_losing_the_session_bus_keeps_the_program_and_it_comes_back(self):
        address = "unix:path=" + os.path.join(RUNTIME, "own-bus")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        old_address = os.environ["DBUS_SESSION_BUS_ADDRESS"]

        def start_bus():
            if os.path.exists(address[len("unix:path="):]):
                os.unlink(address[len("unix:path="):])
            bus = subprocess.Popen(["dbus-daemon", "--config-file=" + BUS_CONFIG, "--nofork",
                                    "--nopidfile", "--address=" + address],
                                   stderr=subprocess.DEVNULL)
            self.procs.append(bus)
            self.assertTrue(wait_for(lambda: subprocess.run(
                ["gdbus", "call", "--address", address, "--dest", "org.freedesktop.DBus",
                 "--object-path", "/org/freedesktop/DBus", "--method",
                 "org.freedesktop.DBus.GetId"], capture_output=True, env=env).returncode == 0))
            return bus

        bus = start_bus()
        desktop = self.fake_desktop("--watcher", "--notifications", "body", env=env)
        p = self.start(env=env)
        self.assertTrue(desktop.wait(lambda line: line.get("registered") == item_name(p.pid)))
        self.assertTrue(wait_for(lambda: self.ping().get("seq", 0) >= 2, timeout=60))

        bus.kill()  # the bus ends under everyone, as in a crash
        bus.wait()
        desktop.stop()
        seq = self.ping().get("seq", 0)
        time.sleep(2.0)
        self.assertIsNone(p.poll(), "the program ended with the bus (exit %s)" % p.poll())
        self.assertTrue(wait_for(lambda: self.ping().get("seq", 0) >= seq + 3, timeout=20),
                        "the page stopped answering without the bus")

        start_bus()
        desktop = self.fake_desktop("--watcher", "--notifications", "body", env=env)
        self.assertTrue(desktop.wait(lambda line: line.get("registered") == item_name(p.pid),
                                     timeout=60), "the tray did not come back with the bus")
        # Notifications work again: the first close of the window shows the tray notice.
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        shown = desktop.wait(lambda line: "notify" in line)
        self.assertIsNotNone(shown, "no notification after the bus came back")
        self.assertEqual(shown["notify"]["summary"], "Quillory Чаты работают в трее")
        # And the tray menu, served on the new bus, still ends the program with 0.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        try:
            name = wait_for(lambda: sni_item_name(p.pid), timeout=10)
            menu_path = dbus_get(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu")
            quit_id = dbusmenu_item_id(name, menu_path, "Выйти")
            subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", menu_path,
                            "--method", "com.canonical.dbusmenu.Event", "--", str(quit_id),
                            "clicked", "<int32 0>", "0"], capture_output=True)
        finally:
            os.environ["DBUS_SESSION_BUS_ADDRESS"] = old_address
        self.assertEqual(p.wait(15), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
