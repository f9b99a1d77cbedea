#!/usr/bin/env python3
"""Local HTTP and HTTPS server for the updater tests and benchmark (127.0.0.1 only).

Serves files below --root. Path prefixes change how a file is served:
  /redirect/N/<rest>  302 to /redirect/N-1/<rest>, the last one to /<rest> (N redirects)
  /stall/<rest>       Content-Length of the whole file, half the body, then silence
  /nolength/<rest>    the body without Content-Length (the connection end marks its end)
Every request ("GET <path> user-agent=<header or None> cache-control=<header or None>") is appended to --log. The chosen ports go to --ports-file as
"<http> <https>". The server exits by itself when its parent process ends.
"""
import argparse
import http.server
import os
import shutil
import ssl
import sys
import threading
import time

STOP = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    root = "."
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def _log(self):
        with self.log_lock:
            with open(self.log_path, "a") as f:
                f.write("%s %s user-agent=%s cache-control=%s\n" % (
                    self.command, self.path, self.headers.get("User-Agent"),
                    self.headers.get("Cache-Control")))

    def do_GET(self):
        self._log()
        path, _, query = self.path.partition("?")
        suffix = "?" + query if query else ""
        parts = path.split("/")
        if len(parts) > 2 and parts[1] == "redirect":
            n = int(parts[2])
            rest = "/".join(parts[3:])
            target = "/redirect/%d/%s" % (n - 1, rest) if n > 1 else "/" + rest
            self.send_response(302)
            self.send_header("Location", target + suffix)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        mode = "plain"
        if len(parts) > 1 and parts[1] in ("stall", "nolength"):
            mode = parts[1]
            path = "/" + "/".join(parts[2:])
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(self.root + os.sep) or not os.path.isfile(full):
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not found")
            return
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode != "nolength":
            self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(full, "rb") as f:
            if mode == "stall":
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                STOP.wait(120)
                return
            self.wfile.flush()
            if isinstance(self.connection, ssl.SSLSocket):
                shutil.copyfileobj(f, self.wfile, 1 << 20)
            else:
                offset = 0
                while offset < size:
                    sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                    if sent == 0:
                        break
                    offset += sent


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ports-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    Handler.root = os.path.realpath(args.root)
    Handler.log_path = args.log
    plain = Server(("127.0.0.1", 0), Handler)
    servers = [plain]
    https_port = 0
    if args.cert:
        secure = Server(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        secure.socket = context.wrap_socket(secure.socket, server_side=True)
        servers.append(secure)
        https_port = secure.server_address[1]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()

    tmp = args.ports_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (plain.server_address[1], https_port))
    os.rename(tmp, args.ports_file)

    parent = os.getppid()
    try:
        while os.getppid() == parent:
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    STOP.set()
    sys.exit(0)


if __name__ == "__main__":
    main()
