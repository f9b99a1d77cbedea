"""Helpers shared by the end-to-end tests."""
import threading
import time
import unittest


def wait_for(predicate, timeout=20.0, step=0.1):
    """Polls `predicate` until it gives a true value or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def stop_processes(processes):
    """Ends every process that still runs: SIGTERM, then SIGKILL after 10 s."""
    import signal
    import subprocess
    for p in processes:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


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
