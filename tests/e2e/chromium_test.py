#!/usr/bin/env python3
"""The real program on its Chromium engine: close to tray, navigation and new-window policies,
browser shortcuts, the hidden start, the in-app window.

Runs under tests/support/run-with-servers --netns --wm --dbus. The page (tests/e2e/site with
QLCHATS_AS=probe) reports each load under a new document id and runs scripts the test queues on
the server. The system browser is a private desktop handler that writes each URL to a file.
"""
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (TIME_SCALE, LineWatch, start_program, stop_processes, wait_for,  # noqa: E402
                         window_manager_held)
from page_server import PageServer  # noqa: E402

MAP_WATCH = os.path.join(os.environ["QL_BINARY_DIR"], "tests", "chromium", "x11_map_watch")
STATE_WATCH = os.path.join(os.environ["QL_BINARY_DIR"], "tests", "chromium", "x11_state_watch")
TITLE = "Quillory Чаты"


def main_window_ids():
    return subprocess.run(["xdotool", "search", "--name", "^" + TITLE + "$"],
                          capture_output=True, text=True).stdout.split()


def window_ids(title):
    return subprocess.run(["xdotool", "search", "--name", "^" + title + "$"],
                          capture_output=True, text=True).stdout.split()


def active_window():
    out = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
    return int(out) if out else None


def viewable(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    return "IsViewable" in info


def main_viewable():
    return any(viewable(w) for w in main_window_ids())


def client_titles():
    out = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout
    return [line.split(None, 3)[3] if len(line.split(None, 3)) > 3 else "" for line in out.splitlines()]


def client_window_ids():
    out = subprocess.run(["wmctrl", "-l"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines()]


def browser_window_names():
    """The names of top-level windows the browser made for itself (tabbed windows, developer tools,
    task manager), mapped or not."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    return [line for line in tree.splitlines() if "- Chromium\"" in line or '"DevTools' in line]


def mean_colour(wid):
    """The mean (r, g, b) of what the window shows."""
    shot = subprocess.run(["import", "-window", wid, "png:-"], capture_output=True, check=True).stdout
    text = subprocess.run(["convert", "png:-", "-resize", "1x1!", "-depth", "8", "txt:-"], input=shot,
                          capture_output=True, check=True).stdout.decode()
    values = text.splitlines()[-1].split("(")[1].split(")")[0].split(",")
    return tuple(int(float(v)) for v in values[:3])


def browser_of(root):
    """The browser started by process `root` (its children also include the short-lived
    processes that ask the running browser for a window)."""
    for line in subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(root)],
                               capture_output=True, text=True).stdout.splitlines():
        pid, args = line.split(None, 1)
        if "--remote-debugging-pipe" in args:
            return int(pid)
    return None


def renderers_of(root):
    """The browser's renderer processes among the descendants of process `root`."""
    table = [line.split(None, 2) for line in
             subprocess.run(["ps", "-eo", "pid=,ppid=,args="], capture_output=True, text=True).stdout.splitlines()]
    tree, found = {root}, True
    while found:
        found = False
        for pid, ppid, *_ in table:
            if int(ppid) in tree and int(pid) not in tree:
                tree.add(int(pid))
                found = True
    return [int(pid) for pid, _, *args in table
            if int(pid) in tree and args and "--type=renderer" in args[0]]


def cpu_ticks(pid):
    """The CPU time process `pid` has used so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class MapWatch:
    """Counts managed windows that get mapped while it runs, and for how long."""

    def __init__(self, seconds):
        self.proc = subprocess.Popen([MAP_WATCH, str(int(seconds * 1000))], stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def result(self):
        out, _ = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, f"x11_map_watch exited with {self.proc.returncode}"
        return json.loads(out.strip().splitlines()[-1])


def state_request(line):
    """A line of x11_state_watch: "ready", or (window, action, states)."""
    if line.strip() == "ready":
        return "ready"
    window, action, *states = line.split()
    return int(window, 16), action, states


class StateWatch(LineWatch):
    """The requests to change a window's state that programs send to the window manager, as
    (window, action, states) in order, whether or not a window manager carries them out."""

    def __init__(self):
        super().__init__([STATE_WATCH], parse=state_request)
        assert self.wait(lambda r: r == "ready", 10), "x11_state_watch did not start"

    def requests(self):
        return [r for r in self.values() if r != "ready"]

    def seen(self, windows, action, state, since=0):
        return [r for r in self.requests()[since:] if r[0] in windows and r[1] == action and state in r[2]]


class ChromiumEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PageServer(3100)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        # Another origin, for frames: the same files on a second loopback address.
        cls.foreign = PageServer(3100, host="127.0.0.2")
        threading.Thread(target=cls.foreign.serve_forever, daemon=True).start()
        runtime = os.environ["XDG_RUNTIME_DIR"]
        cls.desktop = os.path.join(runtime, "desktop")
        cls.opened_file = os.path.join(cls.desktop, "opened.txt")
        apps = os.path.join(cls.desktop, "data", "applications")
        os.makedirs(apps, exist_ok=True)
        os.makedirs(os.path.join(cls.desktop, "config"), exist_ok=True)
        handler = os.path.join(cls.desktop, "browser.sh")
        with open(handler, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{cls.opened_file}"\n')
        os.chmod(handler, 0o755)
        with open(os.path.join(apps, "ql-test-browser.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Test browser\nExec={handler} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(cls.desktop, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=ql-test-browser.desktop\n"
                    "x-scheme-handler/https=ql-test-browser.desktop\n")

    @classmethod
    def tearDownClass(cls):
        for s in (cls.server, cls.foreign):
            s.shutdown()
            s.server_close()

    def setUp(self):
        self.procs = []
        for s in (self.server, self.foreign):
            with s.lock:
                s.posts.clear()
                s.scripts.clear()
        if os.path.exists(self.opened_file):
            os.unlink(self.opened_file)

    def tearDown(self):
        stop_processes(self.procs)
        wait_for(lambda: not main_window_ids(), timeout=10)

    def start(self, *args):
        env = dict(os.environ, QLCHATS_ENGINE="chromium", QLCHATS_BASE="http://localhost:3100",
                   QLCHATS_AS="probe", XDG_DATA_HOME=os.path.join(self.desktop, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.desktop, "config"))
        p = start_program(*args, env=env)
        self.procs.append(p)
        return p

    def loads(self):
        return self.server.posted("/probe-load")

    def wait_loads(self, count, timeout=30):
        self.assertTrue(wait_for(lambda: len(self.loads()) >= count, timeout=timeout),
                        f"the page loaded {len(self.loads())} times, expected {count}")
        return self.loads()[count - 1]["doc"]

    def run_in_page(self, script, timeout=15):
        """Runs `script` in whatever document is in the main window; returns (doc, result)."""
        tag = f"/*{time.monotonic_ns()}*/"
        self.server.queue_script(script + tag)
        found = wait_for(lambda: [r for r in self.server.posted("/probe-result") if r["script"].endswith(tag)],
                         timeout=timeout)
        self.assertTrue(found, "the page did not run " + script)
        return found[0]["doc"], found[0]["result"]

    def opened(self):
        if not os.path.exists(self.opened_file):
            return []
        with open(self.opened_file) as f:
            return f.read().split()

    def close_main_window(self):
        subprocess.run(["wmctrl", "-c", TITLE], check=True)
        self.assertTrue(wait_for(lambda: main_window_ids() and not main_viewable(), timeout=10),
                        "the closed main window must be hidden")

    def test_window_closed_by_the_window_manager_hides_and_keeps_the_same_document(self):
        p = self.start()
        doc = self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        time.sleep(0.5)
        self.close_main_window()
        time.sleep(1.0)
        self.assertIsNone(p.poll(), "closing the window must not end the program")
        same, result = self.run_in_page("document.hidden")
        self.assertEqual(same, doc, "the page must live on in the same document")
        self.assertEqual(result, {"ok": True})
        self.assertEqual(len(self.loads()), 1)

    def test_a_page_that_lost_its_activation_by_a_reload_is_still_kept_on_close(self):
        self.start()
        self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        self.run_in_page("setTimeout(() => location.reload(), 50), 1")
        doc = self.wait_loads(2)
        time.sleep(0.5)
        self.close_main_window()
        same, _ = self.run_in_page("1")
        self.assertEqual(same, doc)
        self.assertEqual(len(self.loads()), 2)

    CALL = 'QLNative.invoke("app_msg", { msg: JSON.stringify({ t: "callState", state: "incoming" }) })'
    ATTENTION = "_NET_WM_STATE_DEMANDS_ATTENTION"

    def activate(self, wid):
        subprocess.run(["xdotool", "windowactivate", "--sync", str(wid)], capture_output=True)
        self.assertTrue(wait_for(lambda: active_window() == int(wid), 5), "the window did not get the focus")

    def test_an_incoming_call_asks_for_attention_until_the_focus_and_never_on_a_focused_window(self):
        self.start()
        self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        other = subprocess.Popen(["xterm", "-geometry", "40x10+1200+600", "-title", "ql-other"])
        self.procs.append(other)
        other_id = wait_for(lambda: window_ids("ql-other"))
        self.assertTrue(other_id, "the other window did not show")
        self.close_main_window()
        windows = {int(w) for w in main_window_ids()}
        self.activate(other_id[0])
        watch = StateWatch()
        try:
            # Hidden in the tray, another window has the focus: the call shows the window and
            # asks for attention. The window manager is held still over the call, as a slow one
            # would be, so that it cannot give the window the focus before the request.
            with window_manager_held():
                self.run_in_page(self.CALL)
                asked = wait_for(lambda: watch.seen(windows, "add", self.ATTENTION), 5)
            self.assertTrue(asked, f"no attention asked for: {watch.requests()}")
            self.assertTrue(wait_for(main_viewable), "the call did not show the window")
            # The window manager may give the window the focus; the user's click does otherwise.
            # The attention goes with the focus.
            if not wait_for(lambda: active_window() in windows, 3):
                self.activate(next(w for w in windows if viewable(str(w))))
            self.assertTrue(wait_for(lambda: watch.seen(windows, "remove", self.ATTENTION), 5),
                            f"the attention outlived the focus: {watch.requests()}")

            # The window has the focus: a call asks for no attention at all.
            time.sleep(1.6)  # the call's always-on-top is over
            since = len(watch.requests())
            self.run_in_page(self.CALL)
            time.sleep(1.0)
            self.assertEqual(watch.seen(windows, "add", self.ATTENTION, since), [],
                             "attention asked for on a focused window")
        finally:
            watch.stop()

    # The page API answers in a hidden document.
    HIDDEN_API = 'QLNative.invoke("cap_sources", {}).then((s) => s.length > 0 && document.hidden)'

    def close_until_hidden(self):
        """Closes the main window as the user does (the window manager asks it to close), again
        while it is still on the screen; the time the first close was sent."""
        closed_at = None
        deadline = time.monotonic() + 10 * TIME_SCALE
        while main_viewable() and time.monotonic() < deadline:
            if subprocess.run(["wmctrl", "-c", TITLE]).returncode == 0 and closed_at is None:
                closed_at = time.monotonic()
            wait_for(lambda: not main_viewable(), timeout=0.3, step=0.01)
        self.assertFalse(main_viewable(), "the closed window stayed on the screen")
        self.assertIsNotNone(closed_at, "the window was not on the screen to be closed")
        return closed_at

    def assert_back_hidden(self, p, browser, since):
        """The main window's page is back, hidden, with a working page API, in the browser
        `browser`, and the program runs; seconds from `since` until the page API answered."""
        tag = f"/*{time.monotonic_ns()}*/"
        self.server.queue_script(self.HIDDEN_API + tag)
        found = wait_for(lambda: [r for r in self.server.posted("/probe-result") if r["script"].endswith(tag)],
                         timeout=30, step=0.02)
        back = time.monotonic() - since
        self.assertTrue(found, "the page did not come back")
        self.assertEqual(found[0]["result"], {"ok": True}, "the page must be back, hidden, with the page API")
        self.assertIsNone(p.poll(), "closing the window must not end the program")
        self.assertFalse(main_viewable())
        self.assertEqual(browser_of(p.pid), browser, "the browser was started again")
        return back

    def close_while_starting(self, held=(), busy_ms=0, ready=lambda: True, crash=False):
        """Starts the program with the answers for the files `held` held and the start page's
        first script keeping its renderer busy for `busy_ms`, closes the main window once it shows
        and `ready()` (right after killing the page's renderers when `crash`), and checks that the
        page comes back hidden in the same browser. Seconds from the close (or from the answers'
        release, when held) until the page API answered, and whether the window closed for good."""
        with self.server.lock:
            self.server.posts.clear()
        self.server.hold(*held)
        self.server.busy_start_ms = busy_ms
        try:
            p = self.start()
            # The user closes the window once it shows.
            self.assertTrue(wait_for(lambda: ready() and main_viewable(), timeout=30, step=0.01),
                            "the moment to close never came")
            browser = browser_of(p.pid)
            self.assertTrue(browser, "no browser process")
            windows = main_window_ids()
            if crash:
                for pid in renderers_of(p.pid):
                    os.kill(pid, 9)
            since = self.close_until_hidden()
            if held:
                time.sleep(0.5)  # the close lands while the page is held
                since = time.monotonic()
            self.server.release()
            back = self.assert_back_hidden(p, browser, since)
            # Nothing of the browser's is left on the screen or listed by the window manager.
            self.assertLessEqual(set(client_titles()), {TITLE})
            return back, main_window_ids() != windows
        finally:
            self.server.release()
            self.server.busy_start_ms = 0
            stop_processes(self.procs)
            self.procs.clear()
            wait_for(lambda: not main_window_ids(), timeout=10)

    def test_a_window_closed_at_each_moment_of_its_start_comes_back_hidden_in_the_same_browser(self):
        # Each moment of the start where a close may come before the page's close guard holds.
        # The guard may still turn the close into hiding; otherwise the window closes for good
        # and is opened again, hidden, in the browser that runs.
        moments = {
            "as the window shows": dict(held=["/index.html"]),
            "while its page is on its way": dict(
                held=["/index.html"], ready=lambda: self.server.waiting_count()),
            "while its page runs its first script": dict(
                busy_ms=3000, ready=lambda: self.server.posted("/probe-busy")),
            "right after its page loaded": dict(ready=lambda: self.loads()),
            "right after its renderer crashed": dict(ready=lambda: self.loads(), crash=True),
        }
        for moment, how in moments.items():
            with self.subTest(moment=moment):
                back, reopened = self.close_while_starting(**how)
                print(f"\n  closed {moment}: {'opened again' if reopened else 'hidden'},"
                      f" page API back after {back:.2f} s", file=sys.stderr)

    def test_the_other_window_stays_when_the_main_one_is_closed_for_good_and_comes_back(self):
        p = self.start()
        self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        # The in-app window shows a probe page of another site (with a renderer of its own).
        self.run_in_page('QLNative.invoke("app_msg", { msg: JSON.stringify({ t: "openUrl",'
                         ' url: "http://127.0.0.2:3100/?as=probe" }) })')
        self.assertTrue(wait_for(lambda: self.foreign.posted("/probe-load"), timeout=40), "the in-app page did not load")
        web_doc = self.foreign.posted("/probe-load")[0]["doc"]
        title = "Quillory Чаты — demo — 127.0.0.2"
        self.assertTrue(wait_for(lambda: title in client_titles(), timeout=20), client_titles())
        web = [w for w, t in zip(client_window_ids(), client_titles()) if t == title]
        browser, windows = browser_of(p.pid), main_window_ids()
        # The main page's renderer (the one busy while the page is) dies, and the main window is
        # closed at once: there is no page to ask, and the window closes for good.
        used = {pid: cpu_ticks(pid) for pid in renderers_of(p.pid)}
        self.run_in_page("(() => { for (const end = Date.now() + 1000; Date.now() < end;); return 1; })()")
        os.kill(max(used, key=lambda pid: cpu_ticks(pid) - used[pid]), 9)
        since = self.close_until_hidden()
        back = self.assert_back_hidden(p, browser, since)
        print(f"\n  main page API back after {back:.2f} s", file=sys.stderr)
        self.assertNotEqual(main_window_ids(), windows, "the main window was to close for good")
        # The other window and its page are as they were.
        self.assertEqual(client_window_ids(), web, "the other window must stay as it was")
        self.assertEqual(client_titles(), [title])
        self.foreign.queue_script("1")
        self.assertTrue(wait_for(lambda: self.foreign.posted("/probe-result"), timeout=10))
        self.assertEqual(self.foreign.posted("/probe-result")[0]["doc"], web_doc)

    def test_a_browser_that_ends_is_replaced_by_a_fresh_one_with_the_page_hidden(self):
        p = self.start()
        self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        browser = browser_of(p.pid)
        ended_at = time.monotonic()
        os.kill(browser, 9)
        self.wait_loads(2)
        fresh = browser_of(p.pid)
        self.assertNotIn(fresh, (None, browser))
        back = self.assert_back_hidden(p, fresh, ended_at)
        print(f"\n  page API back {back:.2f} s after the browser ended", file=sys.stderr)
        # Shown by a second start and closed, it hides in the fresh browser.
        second = self.start()
        self.assertTrue(wait_for(main_viewable, timeout=10), "a second start must show the window")
        self.assertEqual(second.wait(timeout=10), 0)
        time.sleep(0.5)
        self.assert_back_hidden(p, fresh, self.close_until_hidden())

    def test_a_crashed_renderer_ends_the_page_sessions_and_the_start_page_comes_back(self):
        p = self.start()
        self.wait_loads(1)
        _, started = self.run_in_page("""QLNative.invoke("cap_start", { id: "m:1", fps: 5, maxW: 320, maxH: 180 })
          .then(() => QLNative.invoke("cap_frame", { after: 0 })).then((f) => f.byteLength > 8)""")
        self.assertEqual(started, {"ok": True})
        renderers = renderers_of(p.pid)
        self.assertTrue(renderers, "no renderer process found")
        killed_at = time.monotonic()
        for pid in renderers:
            os.kill(pid, 9)
        self.wait_loads(2, timeout=20)
        back_after = time.monotonic() - killed_at
        print(f"\n  start page back {back_after:.2f} s after the renderer was killed", file=sys.stderr)
        self.assertLess(back_after, 10.0)
        # The new page works, and the capture the dead page had started is over.
        _, after = self.run_in_page("""Promise.all([
          QLNative.invoke("cap_frame", { after: 0 }).then(() => "frame", (e) => e),
          QLNative.invoke("cap_sources", {}).then((s) => s.length > 0)])""")
        self.assertEqual(after, {"ok": ["ended", True]})
        self.assertTrue(main_viewable())
        self.assertIsNone(p.poll())

    def test_foreign_main_frame_goes_to_the_system_browser_once_and_iframes_load_in_place(self):
        self.start()
        doc = self.wait_loads(1)
        self.run_in_page('location.href = "http://foreign.invalid/away?x=1", 1')
        self.assertTrue(wait_for(lambda: self.opened(), timeout=10), "the system browser was not asked")
        time.sleep(1.0)
        self.assertEqual(self.opened(), ["http://foreign.invalid/away?x=1"])
        same, _ = self.run_in_page("1")
        self.assertEqual(same, doc, "a refused navigation must keep the chat page")

        self.run_in_page('(() => { const f = document.createElement("iframe");'
                         ' f.src = "http://127.0.0.2:3100/frame.html"; document.body.append(f); return 1; })()')
        frames = wait_for(lambda: self.foreign.posted("/probe-frame"), timeout=15)
        self.assertTrue(frames, "the foreign frame did not load inside the page")
        self.assertEqual(frames[0]["origin"], "http://127.0.0.2:3100")
        self.assertEqual(frames[0]["hasNative"], "undefined", "a frame gets no page API")
        time.sleep(0.5)
        self.assertEqual(len(self.opened()), 1, "a frame must not open the system browser")

    def test_a_frame_opens_a_window_only_on_the_users_click_and_once_per_click(self):
        self.start()
        self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        # A frame over the whole page asks for windows by script; its button asks on a click. (A
        # frame of another origin runs in a process of its own, where the browser's popup blocker
        # refuses a scripted open and the program closes a clicked one unopened.)
        self.run_in_page('(() => { const f = document.createElement("iframe");'
                         ' f.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh;border:0";'
                         ' f.src = "/open-frame.html"; document.body.append(f); return 1; })()')
        self.assertTrue(wait_for(lambda: self.server.posted("/probe-open-frame"), timeout=15))
        time.sleep(1.5)
        self.assertEqual(self.opened(), [], "a frame's scripted open without a click must open nothing")
        wid = main_window_ids()[0]
        subprocess.run(["xdotool", "mousemove", "--window", wid, "300", "300", "click", "1"], check=True)
        self.assertTrue(wait_for(lambda: self.opened(), timeout=10), "the click opened nothing")
        time.sleep(1.5)
        self.assertEqual(self.opened(), ["http://foreign.invalid/frame-click"])

    def test_embedded_pages_are_served_by_the_program_and_nothing_else_under_their_address(self):
        self.start()
        doc = self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        # A file the program does not hold: refused in place.
        self.run_in_page('location.href = "http://ql.localhost/nothing.html", 1')
        time.sleep(1.5)
        same, _ = self.run_in_page("1")
        self.assertEqual(same, doc, "an address outside the embedded files must keep the page")
        # The embedded page itself: shown (its dark background fills the window).
        wid = main_window_ids()[0]
        light = mean_colour(wid)
        self.run_in_page('setTimeout(() => { location.href = "http://ql.localhost/index.html"; }, 50), 1')
        self.assertTrue(wait_for(lambda: sum(mean_colour(wid)) < 120, timeout=15),
                        f"the embedded page is not shown: mean colour {mean_colour(wid)}, before {light}")
        self.assertEqual(self.opened(), [])

    def test_new_windows_go_to_the_system_browser_and_no_browser_window_appears(self):
        self.start()
        self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        time.sleep(1.0)
        watch = MapWatch(4)
        self.run_in_page('window.open("http://foreign.invalid/popup"), 1')
        self.run_in_page('window.open("/navigated.html", "_blank", "noopener"), 1')
        seen = watch.result()
        self.assertTrue(wait_for(lambda: len(self.opened()) >= 2, timeout=10), self.opened())
        self.assertEqual(sorted(self.opened()), ["http://foreign.invalid/popup", "http://localhost:3100/navigated.html"])
        self.assertEqual(seen["maps"], 0, f"a browser window appeared: {seen}")
        self.assertEqual(client_titles(), [TITLE])

    def test_browser_shortcuts_never_show_a_window_and_the_browsers_dialogs_still_do(self):
        self.start()
        self.wait_loads(1)
        self.assertTrue(wait_for(main_viewable))
        time.sleep(1.0)
        wid = main_window_ids()[0]
        # New window, tab, incognito window, history, page source, developer tools (twice).
        shortcuts = ["ctrl+n", "ctrl+t", "ctrl+shift+n", "ctrl+h", "ctrl+u", "F12", "ctrl+shift+i"]
        watch = MapWatch(len(shortcuts) * 1.2 + 3)
        for keys in shortcuts:
            subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
            subprocess.run(["xdotool", "key", keys])
            time.sleep(1.0)
        seen = watch.result()
        print(f"\nshortcut windows: {seen}", file=sys.stderr)
        self.assertEqual(seen["maps"], 0, f"a browser window reached the window manager: {seen}")
        self.assertEqual(seen["shown_ms"], 0, f"a browser window was on the screen: {seen}")
        # The task manager, which has no page the program could close, is closed too. The browser
        # maps it some 20 ms after making it (its tabbed windows take hundreds), which a busy
        # machine may not leave the program: it is measured, not bounded.
        watch = MapWatch(3)
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
        subprocess.run(["xdotool", "key", "shift+Escape"])
        print(f"  task manager: {watch.result()}", file=sys.stderr)
        # Closed, not just hidden; the program's window keeps its title.
        self.assertTrue(wait_for(lambda: not browser_window_names(), timeout=10), browser_window_names())
        self.assertEqual(client_titles(), [TITLE])
        self.run_in_page("1")
        self.assertEqual(len(self.loads()), 1, "the chat page must stay")
        # A dialog of the browser for the page (a file chooser) is shown as ever.
        self.run_in_page('(() => { const i = document.createElement("input"); i.type = "file";'
                         ' i.style.cssText = "position:fixed;left:0;top:0;width:100vw;height:100vh";'
                         ' document.body.append(i); return 1; })()')
        subprocess.run(["xdotool", "mousemove", "--window", wid, "300", "300", "click", "1"], check=True)
        self.assertTrue(wait_for(lambda: len([w for w in client_window_ids() if viewable(w)]) == 2, timeout=10),
                        client_titles())

    def test_hidden_start_shows_no_window(self):
        watch = MapWatch(8)
        p = self.start("--hidden")
        result = self.wait_loads(1)
        seen = watch.result()
        print(f"\nhidden start: {seen}", file=sys.stderr)
        self.assertFalse(main_viewable())
        self.assertTrue(self.loads()[0]["hidden"], "the page must know it is hidden")
        self.assertEqual(seen["shown_ms"], 0, f"the hidden start flashed a window: {seen}")
        self.assertEqual(seen["maps"], 0, f"the hidden start mapped a window: {seen}")
        # The hidden page runs: its timers and the page API answer.
        _, ticks = self.run_in_page("""new Promise((done) => { let n = 0;
          const t = setInterval(() => { if (++n === 10) { clearInterval(t); done(n); } }, 50); })""")
        self.assertEqual(ticks, {"ok": 10})
        _, sources = self.run_in_page('QLNative.invoke("cap_sources", {}).then((s) => s.length > 0)')
        self.assertEqual(sources, {"ok": True})
        # Shown later, it is an ordinary managed window with the page it had.
        second = self.start()
        self.assertTrue(wait_for(main_viewable, timeout=10), "a second start must show the hidden window")
        self.assertEqual(second.wait(timeout=10), 0)
        self.assertEqual(len(self.loads()), 1, "the page must be the one that started hidden")
        self.assertIsNone(p.poll())
        del result

    def test_byte_answers_are_fetched_once_from_memory_and_never_reach_the_network(self):
        self.start()
        self.wait_loads(1)
        _, result = self.run_in_page("""(async () => {
          await QLNative.invoke("cap_start", { id: "m:1", fps: 5, maxW: 320, maxH: 180 });
          const frame = await QLNative.invoke("cap_frame", { after: 0 });
          await QLNative.invoke("cap_stop", {});
          const used = performance.getEntriesByType("resource").map((e) => e.name)
            .filter((n) => n.includes("/__ql_bytes/"));
          const status = async (url) => (await fetch(url, { cache: "no-store" })).status;
          return { bytes: frame.byteLength, served: used.length, again: await status(used[used.length - 1]),
                   guessed: await status("/__ql_bytes/" + "0".repeat(32)) };
        })()""")
        ok = result.get("ok", result)
        self.assertGreater(ok["bytes"], 8, result)
        self.assertEqual(ok["served"], 1, "the frame came from the shell's memory")
        self.assertEqual(ok["again"], 404, "an answer's address serves once")
        self.assertEqual(ok["guessed"], 404)
        with self.server.lock:
            self.assertFalse([p for p, _ in self.server.requests if "__ql_bytes" in p])

    def test_in_app_window_is_titled_after_its_page_and_its_host(self):
        self.start()
        self.wait_loads(1)
        _, result = self.run_in_page('QLNative.invoke("app_msg", { msg: JSON.stringify({ t: "openUrl",'
                                     ' url: location.origin + "/web.html" }) })')
        self.assertEqual(result, {"ok": None})
        self.assertTrue(wait_for(lambda: "Web page — localhost" in client_titles(), timeout=20), client_titles())
        report = self.server.wait_report("/report-web", 20)
        self.assertEqual(report["err"], "Command cap_sources not allowed by ACL")
        # An app window like the main one: no tab strip or toolbar above the page.
        print(f"\n  browser interface around the in-app page: {report['browserUi']}", file=sys.stderr)
        self.assertEqual(report["browserUi"], {"height": 0, "width": 0}, report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
