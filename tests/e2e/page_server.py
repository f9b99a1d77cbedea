#!/usr/bin/env python3
"""Serves tests/e2e/site on a loopback address, over http or https, and keeps what the pages post
to /report*.

Used by the end-to-end tests (imported) and by `scripts/run --demo` (run as a program).
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".json": "application/json"}


class PageServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port=3100, host="127.0.0.1", tls=None):
        """`tls`: an ssl.SSLContext for https, or None for http."""
        super().__init__((host, port), Handler)
        self.tls = tls
        self.lock = threading.Condition()
        self.reports = {}
        self.requests = []
        self.requested_at = {}  # path without query: time.monotonic() of its last GET
        self.posts = []    # every (path, body) posted, in order
        self.scripts = []  # scripts a probe page fetches from /next-script, oldest first
        self.held = set()  # requests for these files wait until `release` (see `hold`)
        self.waiting = 0   # requests waiting meanwhile
        self.released = threading.Event()
        self.released.set()
        # While set, the start page's first script posts to /probe-busy and then keeps its
        # renderer busy for this many ms.
        self.busy_start_ms = 0

    def hold(self, *names):
        """Holds the answers for the files `names` ("/index.html") until `release`."""
        with self.lock:
            self.held = set(names)
            self.waiting = 0
            self.released.clear()

    def release(self):
        with self.lock:
            self.held = set()
            self.released.set()

    def waiting_count(self):
        with self.lock:
            return self.waiting

    def queue_script(self, script):
        with self.lock:
            self.scripts.append(script)

    def posted(self, path):
        with self.lock:
            return [body for p, body in self.posts if p == path]

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the request's own thread, so a slow client holds up no other.
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(request, client_address)
        finally:
            request.close()

    def put_report(self, path, report):
        """Sets the report at `path` as if a page had posted it (a command for a page to read)."""
        with self.lock:
            self.reports[path] = report
            self.lock.notify_all()

    def last_request(self, path):
        """Seconds since the last GET of `path` (without its query), or None if none came."""
        with self.lock:
            at = self.requested_at.get(path)
        return None if at is None else time.monotonic() - at

    def handle_error(self, request, client_address):
        # A client that went away before its answer (a window closed while its page was held).
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)

    def wait_report(self, path, timeout):
        """The report posted to `path`, waiting up to `timeout` seconds (times the build's
        QL_TEST_TIME_SCALE); None if none came."""
        timeout *= float(os.environ.get("QL_TEST_TIME_SCALE", "1"))
        with self.lock:
            self.lock.wait_for(lambda: path in self.reports, timeout)
            return self.reports.get(path)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with self.server.lock:
            self.server.requests.append((self.path, self.headers.get("User-Agent", "")))
            self.server.requested_at[self.path.partition("?")[0]] = time.monotonic()
        name, _, query = self.path.partition("?")
        name = name.split("#", 1)[0]
        if name == "/redirect":
            # /redirect?to=<url>: a server-side redirect, for pages that try to leave through one.
            target = urllib.parse.parse_qs(query).get("to", [""])[0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if name.startswith("/reports/"):
            # What a page posted to /report-<name>, readable by pages of any origin.
            path = "/report-" + name[len("/reports/"):]
            newer = urllib.parse.parse_qs(query).get("newer")
            if newer:
                self.send_long_poll(path, int(newer[0]))
                return
            with self.server.lock:
                report = self.server.reports.get(path)
            if report is None:
                self.send_error(404)
                return
            self.send_body(json.dumps(report).encode(), "application/json")
        if name == "/next-script":
            # The next script a probe page runs (see queue_script), or nothing.
            with self.server.lock:
                script = self.server.scripts.pop(0) if self.server.scripts else ""
            self.send_body(script.encode(), "text/plain; charset=utf-8")
            return
        if name == "/":
            name = "/index.html"
        with self.server.lock:
            held = name in self.server.held
            if held:
                self.server.waiting += 1
        if held:
            self.server.released.wait(120)
        path = os.path.normpath(os.path.join(SITE, name.lstrip("/")))
        if not path.startswith(SITE + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        if name == "/index.html" and self.server.busy_start_ms:
            busy = (b'<script>navigator.sendBeacon("/probe-busy", "{}");'
                    b"for (const end = Date.now() + %d; Date.now() < end;);</script>" % self.server.busy_start_ms)
            body = body.replace(b"<head>", b"<head>" + busy, 1)
        self.send_body(body, TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))

    def send_long_poll(self, path, newer):
        """The report at `path` once its "n" is above `newer`, or as it is after a second ("null"
        when there is none). The headers go at once and the body when it is known, so a page
        polling this way nearly always has a response body on its way."""
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.flush()
        with self.server.lock:
            self.server.lock.wait_for(lambda: (self.server.reports.get(path) or {}).get("n", 0) > newer, 1)
            report = self.server.reports.get(path)
        try:
            self.wfile.write(json.dumps(report).encode())  # the connection's end ends the body
        except OSError:
            pass  # the page gave up the request

    def send_body(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        with self.server.lock:
            self.server.reports[self.path] = json.loads(body or b"null")
            self.server.posts.append((self.path, self.server.reports[self.path]))
            self.server.lock.notify_all()
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 3100
    server = PageServer(port)
    if os.environ.get("QL_DUMP_REPORTS"):
        class Dumping(Handler):
            def do_POST(self):
                super().do_POST()
                print(self.path, json.dumps(self.server.reports[self.path])[:600], flush=True)
        server.RequestHandlerClass = Dumping
    print(f"serving {SITE} on http://localhost:{port}/", flush=True)
    server.serve_forever()
