#!/usr/bin/env python3
"""Serves the files of a folder slowly on loopback, for tests that interrupt transfers.

GET /<name>        the file in 32 KiB pieces, one every 10 ms (Range honoured)
GET /<name>?slow=1 the same, one piece every 100 ms
Every answer waits `delay` ms first when the query has delay=<ms>.
Prints the port on the first line of its output.
"""
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = os.path.join(ROOT, os.path.basename(url.path))
        time.sleep(int(query.get("delay", ["0"])[0]) / 1000)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        start = 0
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and rng.endswith("-"):
            start = min(int(rng[6:-1]), len(data))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(data) - start))
        self.send_header("ETag", '"%d"' % os.stat(path).st_mtime_ns)
        self.end_headers()
        pause = 0.1 if "slow" in query else 0.01
        try:
            for at in range(start, len(data), 32768):
                self.wfile.write(data[at:at + 32768])
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
