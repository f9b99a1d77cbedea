"""Helpers shared by the end-to-end tests."""
import time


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
