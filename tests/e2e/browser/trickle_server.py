#!/usr/bin/python3
"""Serves the files of a folder slowly: GET /trickle/<name>?rate=<bytes per second> sends the
first 16 KiB at once (so a link check sees the audio header in time) and the rest at the
given rate. Used to watch progress, cancel a download and hold a download slot.
As the KuWo image host, GET /star/albumcover/... answers one of the cover-<n>.jpg pictures."""
import zlib
import os
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[3]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/star/albumcover/"):
            self.cover(url.path)
            return
        name = os.path.basename(url.path)
        path = os.path.join(ROOT, name)
        if not url.path.startswith("/trickle/") or not os.path.isfile(path):
            self.send_error(404)
            return
        rate = int(urllib.parse.parse_qs(url.query).get("rate", ["65536"])[0])
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data[:16384])
            self.wfile.flush()
            step = max(1, rate // 10)
            for at in range(16384, len(data), step):
                time.sleep(0.1)
                self.wfile.write(data[at : at + step])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


    def cover(self, path):
        covers = sorted(f for f in os.listdir(ROOT) if f.startswith("cover-"))
        if not covers:
            self.send_error(404)
            return
        with open(os.path.join(ROOT, covers[zlib.crc32(path.encode()) % len(covers)]), "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "image/jpeg")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


ThreadingHTTPServer.daemon_threads = True
server = ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print("trickle server on", sys.argv[1], sys.argv[2], flush=True)
server.serve_forever()
