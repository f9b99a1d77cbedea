#!/usr/bin/env python3
"""The real program on a private desktop: start-up, hidden start, second start, bad base URL.

Runs under tests/support/run-with-servers --wm --dbus (Xvfb, openbox, a session bus). Serves a
page on http://localhost:3100 for the whole suite.
"""
import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import PageServerTest, start_program, stderr_of, stop_processes, wait_for  # noqa: E402

TITLE = "Quillory Чаты"


def program_windows():
    """Top-level windows with the main window's title: {id: viewable}."""
    out = subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"],
                         capture_output=True, text=True).stdout.split()
    result = {}
    for wid in out:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "Map State:" in info:
            result[wid] = "IsViewable" in info
    return result


def any_viewable():
    return any(program_windows().values())


class StartupTest(PageServerTest):
    def setUp(self):
        self.procs = []
        with self.server.lock:
            self.server.requests.clear()

    def tearDown(self):
        stop_processes(self.procs)
        wait_for(lambda: not program_windows(), timeout=10)

    def start(self, *args, base="http://localhost:3100"):
        env = dict(os.environ)
        if base is None:
            env.pop("QLCHATS_BASE", None)
        else:
            env["QLCHATS_BASE"] = base
        env["QLCHATS_AS"] = "static"  # the demo page stays still
        p = start_program(*args, env=env)
        self.procs.append(p)
        return p

    def page_requests(self):
        with self.server.lock:
            return list(self.server.requests)

    def test_opens_main_window_on_the_start_url_with_its_user_agent(self):
        p = self.start()
        self.assertTrue(wait_for(self.page_requests), "the page was never requested")
        path, agent = self.page_requests()[0]
        self.assertEqual(path, "/?as=static")
        self.assertTrue(agent.endswith(" QuilloryChatsApp/1.0.18"), agent)
        self.assertTrue(wait_for(any_viewable), "no main window shown")
        self.assertIsNone(p.poll())

    def test_hidden_start_loads_the_page_without_showing_the_window(self):
        p = self.start("--hidden")
        self.assertTrue(wait_for(self.page_requests), "a hidden start must still load the page")
        self.assertTrue(wait_for(program_windows), "the main window must exist")
        time.sleep(1.0)
        self.assertFalse(any_viewable(), "a hidden start must not show the window")
        self.assertIsNone(p.poll())

    def test_second_start_exits_zero_and_brings_the_first_forward(self):
        first = self.start("--hidden")
        self.assertTrue(wait_for(program_windows))
        self.assertFalse(any_viewable())
        second = self.start("--hidden")
        self.assertEqual(second.wait(15), 0)
        self.assertTrue(wait_for(any_viewable, timeout=10), "the running copy's window was not shown")
        self.assertEqual(len(program_windows()), 1)
        self.assertIsNone(first.poll())

    def test_racing_starts_leave_exactly_one_running(self):
        racers = [self.start("--hidden") for _ in range(4)]
        time.sleep(0.5)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and sum(r.poll() is None for r in racers) > 1:
            time.sleep(0.1)
        running = [r for r in racers if r.poll() is None]
        self.assertEqual(len(running), 1)
        for r in racers:
            if r.poll() is not None:
                self.assertEqual(r.returncode, 0, stderr_of(r))
        self.assertTrue(wait_for(lambda: len(program_windows()) == 1))

    def test_stale_socket_from_a_crashed_run_does_not_block_the_start(self):
        runtime = os.environ["XDG_RUNTIME_DIR"]
        stale = os.path.join(runtime, "com.quillory.chats.sock")
        if os.path.exists(stale):
            os.unlink(stale)
        s = socket.socket(socket.AF_UNIX)
        s.bind(stale)
        s.close()  # bound and closed: a socket file nobody listens on
        self.assertTrue(os.path.exists(stale))
        p = self.start()
        self.assertTrue(wait_for(any_viewable), "a stale socket file kept the program from starting")
        self.assertIsNone(p.poll())

    def test_closing_the_main_window_hides_it_and_keeps_running(self):
        p = self.start()
        self.assertTrue(wait_for(any_viewable))
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        # Closed while its page still loads, a Chromium window is opened anew, hidden, by the
        # running browser: on a loaded machine that takes a while.
        self.assertTrue(wait_for(lambda: program_windows() and not any_viewable(), timeout=30))
        time.sleep(0.5)
        self.assertIsNone(p.poll(), "closing the window must not end the program")
        self.assertTrue(wait_for(lambda: len(program_windows()) == 1 and not any_viewable(), timeout=30),
                        "the window must be hidden, not destroyed")

    def test_empty_base_url_exits_101_without_a_window(self):
        p = self.start(base="")
        self.assertEqual(p.wait(20), 101)
        self.assertTrue(stderr_of(p).startswith("url: "), stderr_of(p))
        self.assertFalse(program_windows())

    def test_quit_from_the_tray_menu_ends_with_zero(self):
        p = self.start()
        self.assertTrue(wait_for(any_viewable))
        name = wait_for(lambda: sni_item_name(p.pid), timeout=10)
        self.assertTrue(name, "no tray item on the bus")
        menu_path = dbus_get(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu")
        self.assertTrue(menu_path)
        quit_id = dbusmenu_item_id(name, menu_path, "Выйти")
        subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", menu_path,
                        "--method", "com.canonical.dbusmenu.Event", "--", str(quit_id), "clicked",
                        "<int32 0>", "0"], capture_output=True)  # the reply may be lost as the program ends
        self.assertEqual(p.wait(15), 0)


def sni_item_name(pid):
    names = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.ListNames"], capture_output=True, text=True).stdout
    for token in names.replace("[", " ").replace("]", " ").replace(",", " ").split():
        name = token.strip("'()")
        if not name.startswith(":"):
            continue
        owner = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", name],
                               capture_output=True, text=True).stdout
        if f"uint32 {pid}," not in owner:
            continue
        probe = subprocess.run(["gdbus", "introspect", "--session", "--dest", name,
                                "--object-path", "/StatusNotifierItem"], capture_output=True, text=True)
        if "interface org.kde.StatusNotifierItem" in probe.stdout:
            return name
    return None


def dbus_get(name, path, interface, prop):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", path,
                          "--method", "org.freedesktop.DBus.Properties.Get", interface, prop],
                         capture_output=True, text=True).stdout
    # "(<objectpath '/MenuBar'>,)"
    if "'" not in out:
        return None
    return out.split("'")[1]


def dbusmenu_item_id(name, path, label):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", path,
                          "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"],
                         capture_output=True, text=True).stdout
    for m in re.finditer(r"\((\d+), \{[^}]*'label': <'([^']*)'>", out):
        if m.group(2).replace("_", "") == label:
            return int(m.group(1))
    raise AssertionError("no menu item " + label + " in " + out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
