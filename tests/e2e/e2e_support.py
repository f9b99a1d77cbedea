"""Helpers shared by the end-to-end tests."""
import contextlib
import itertools
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

PROGRAM = os.path.join(os.environ["QL_BINARY_DIR"], "src", "app", "quillory-chats")
_serial = itertools.count(1)
# The last line of every report of the address, thread and undefined-behaviour sanitizers.
_SANITIZER_REPORT = re.compile(r"^SUMMARY: \w*Sanitizer", re.MULTILINE)
# The configuration of every session bus a test starts: nothing on the machine can be activated.
BUS_CONFIG = os.path.join(os.environ["QL_SOURCE_DIR"], "tests", "support", "session-bus.conf")


# How much longer than usual the program may take for anything: set by the sanitizer builds
# (cmake/testing.cmake), which run several times slower; 1 in a plain build.
TIME_SCALE = float(os.environ.get("QL_TEST_TIME_SCALE", "1"))


def wait_for(predicate, timeout=20.0, step=0.1):
    """Polls `predicate` until it gives a true value or `timeout` seconds (times TIME_SCALE)
    pass; returns its last value."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


@contextlib.contextmanager
def window_manager_held():
    """Holds the suite's window manager (run-with-servers --wm) still for the block, as a slow
    one would be: what programs ask of it waits, and nothing gets the focus meanwhile."""
    wm = int(os.environ["QL_TEST_WM_PID"])
    os.kill(wm, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(wm, signal.SIGCONT)


def start_program(*args, env=None, wrap=None, **popen_options):
    """Starts the program under test, inside the command line `wrap` makes of it when given. Its
    standard output and error go to files in the run's private folder, never to a pipe: nobody
    would read a pipe while the program runs, and once it is full (a sanitizer's reports, say)
    the program blocks on its next write."""
    argv = [PROGRAM, *args]
    return start_logged(wrap(argv) if wrap else argv, env=env, **popen_options)


def start_logged(argv, stdout=None, **popen_options):
    """Starts a program of this build (the program under test or a test helper) with its standard
    error in a file that stop_processes reads, and its standard output in a file too unless
    `stdout` is given (a pipe the caller reads continuously)."""
    base = os.path.join(os.environ["XDG_RUNTIME_DIR"], "program-%d" % next(_serial))
    with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
        p = subprocess.Popen(argv, stdout=out if stdout is None else stdout, stderr=err, **popen_options)
    p.output_base = base
    return p


class LineWatch:
    """A helper program whose standard output is collected as it runs, on a thread of its own:
    each line made into a value by `parse`. Its standard error goes where start_logged puts it."""

    def __init__(self, argv, parse=str.rstrip, **popen_options):
        self.proc = start_logged(argv, stdout=subprocess.PIPE, text=True, **popen_options)
        self._parse = parse
        self._values = []
        self._cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with self.proc.stdout:
            for text in self.proc.stdout:
                value = self._parse(text)
                with self._cond:
                    self._values.append(value)
                    self._cond.notify_all()

    def values(self):
        """The values so far, in order."""
        with self._cond:
            return list(self._values)

    def wait(self, match, timeout=20.0):
        """The first value that `match` accepts, waiting up to `timeout` seconds (times
        TIME_SCALE); None if none."""
        with self._cond:
            self._cond.wait_for(lambda: any(match(v) for v in self._values), timeout * TIME_SCALE)
            return next((v for v in self._values if match(v)), None)

    def stop(self):
        stop_processes([self.proc])
        self.reader.join(5)


def stderr_of(p):
    """What a program started by start_program wrote to its standard error so far."""
    with open(p.output_base + ".err", encoding="utf-8", errors="replace") as f:
        return f.read()


def stop_processes(processes):
    """Ends every process that still runs: SIGTERM, then SIGKILL after 10 s. Passes on what the
    programs started by start_program wrote to standard error, for the test's log, and fails when
    a sanitizer reported something there: a program ended by a signal exits without the
    sanitizer's exit code, so its report would go unnoticed otherwise."""
    for p in processes:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    reported = []
    for p in processes:
        text = stderr_of(p) if hasattr(p, "output_base") else ""
        if text:
            sys.stderr.write("--- standard error of %s (pid %d, exit %s) ---\n%s\n"
                             % (p.args[0], p.pid, p.returncode, text))
        if _SANITIZER_REPORT.search(text):
            reported.append(p.pid)
    if reported:
        raise AssertionError("sanitizer reports from pid %s (standard error above)" % reported)


class PageServerTest(unittest.TestCase):
    """A test case class whose tests share one page server on http://localhost:3100."""

    @classmethod
    def setUpClass(cls):
        from page_server import PageServer
        cls.server = PageServer(3100)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
