#!/usr/bin/env python3
"""Serves the files of a folder slowly, for tests that watch or interrupt transfers.

Usage: slow_audio_server.py FOLDER [HOST PORT]   (default: loopback, any free port)

GET .../<name>          the file in 32 KiB pieces, one every 10 ms (Range honoured)
GET .../<name>?slow=1   the same, one piece every 100 ms
GET .../<name>?rate=<n> the first 16 KiB at once (a link check sees the audio header in
                        time), the rest at n bytes per second
GET /star/albumcover/.. one of the folder's cover-<n>.jpg pictures (as the KuWo image host)
GET /endless.mp3        an MP3 header, then filler without end (no length; the connection closes
                        when the client stops reading)
Every answer waits `delay` ms first when the query has delay=<ms>.
Prints the port on the first line of its output.
"""
import os
import sys
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path.startswith("/star/albumcover/"):
            self.cover(url.path)
            return
        if url.path == "/endless.mp3":
            self.endless()
            return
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
        pause, step = (0.1 if "slow" in query else 0.01), 32768
        if "rate" in query:
            head = min(len(data), start + 16384)
            pause, step = 0.1, max(1, int(query["rate"][0]) // 10)
        else:
            head = start
        try:
            self.wfile.write(data[start:head])
            self.wfile.flush()
            for at in range(head, len(data), step):
                self.wfile.write(data[at:at + step])
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def endless(self):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        piece = b"\xff\xfb\x90\x00" + bytes(65532)
        try:
            while True:
                self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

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


host, port = (sys.argv[2], int(sys.argv[3])) if len(sys.argv) > 3 else ("127.0.0.1", 0)
server = ThreadingHTTPServer((host, port), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
