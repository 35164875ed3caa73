#!/usr/bin/env python3
"""Broken and hostile HTTP clients for hostile_http_test.sh.

Usage: hostile_http.py PORT COMMAND [ARGS]
  bigheaders MIB       one request with MIB MiB of headers; prints the status line (or
                       "closed") and how many bytes the server took before it stopped reading
  mixed N              N requests of many kinds, some broken, some abandoned; prints
                       "done <answered>"
  refusals             heads of many shapes around the 64 KiB head limit, thousands of
                       cookies, broken lengths and request lines, a missing Host, unknown
                       transfer codings and an announced oversize body; prints one
                       line per case: "<case> <status> <heads>" (status 0: closed unanswered)
  freeze URL FOLDER ORDERS DRIPPERS
                       ORDERS download orders for URL and DRIPPERS connections sending their
                       head one byte a second; meanwhile times fresh /api/tasks, /api/config,
                       cancel and page requests; prints "slowest <ms>" and, after the head
                       time-out, "drippers cut <n>"
"""
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
HOST = f"127.0.0.1:{PORT}"


def connect(timeout=10):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(s, buf=b""):
    """One reply from s: (status, headers dict, body, rest of the buffer)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    head, buf = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get("content-length", "0"))
    while len(buf) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return status, headers, buf[:length], buf[length:]


def request(method, path, body=b"", extra="", close=True):
    s = connect()
    try:
        head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\n{extra}"
        if body or method == "POST":
            head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
        if close:
            head += "Connection: close\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        return read_reply(s)[:3]
    finally:
        s.close()


def bigheaders(mib):
    s = connect()
    s.sendall(f"GET /api/config HTTP/1.1\r\nHost: {HOST}\r\nX-Filler: ".encode())
    piece = b"a" * 65536
    sent = 0
    try:
        while sent < mib * 1024 * 1024:
            s.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    try:
        s.settimeout(5)
        line = s.recv(4096).split(b"\r\n")[0].decode() or "closed"
    except OSError:
        line = "closed"
    s.close()
    print(f"{line}\nsent {sent}")


def mixed(n):
    answered = 0
    kinds = [
        lambda: request("GET", "/api/tasks"),
        lambda: request("GET", "/api/config"),
        lambda: request("GET", "/"),
        lambda: request("OPTIONS", "/api/download"),
        lambda: request("GET", "/no/such/page?x=1"),
        lambda: request("POST", "/api/cancel-task", b"{not json"),
        lambda: request("POST", "/api/cancel-task", b"{}", extra="Host: evil.example\r\n"),
        lambda: request("GET", "/api/search?keyword=abc&platform=kw"),
        lambda: request("GET", "/api/lyric?source=kw&songmid=1"),
        lambda: request("GET", "/api/resolve?source=kw&songmid=1&title=x"),
    ]

    def keepalive(count):
        nonlocal answered
        s = connect()
        buf = b""
        for _ in range(count):
            s.sendall(f"GET /api/tasks HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            status, _, _, buf = read_reply(s, buf)
            answered += status == 200
        s.close()

    def abandoned():
        s = connect()
        s.sendall(f"POST /api/download HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 100\r\n\r\n{{".encode())
        s.close()

    def worker(share):
        nonlocal answered
        for i in range(share):
            k = i % (len(kinds) + 2)
            try:
                if k == len(kinds):
                    keepalive(20)
                elif k == len(kinds) + 1:
                    abandoned()
                else:
                    kinds[k]()
                    answered += 1
            except (OSError, ConnectionError):
                pass

    # A round of the kinds plus a kept connection and an abandoned one is 31 requests.
    share = n * (len(kinds) + 2) // (len(kinds) + 21) // 8
    threads = [threading.Thread(target=worker, args=(share,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"done {answered}")


def refusals():
    def exchange(raw):
        s = connect(timeout=5)
        try:
            s.sendall(raw)
        except OSError:
            pass
        out = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        except OSError:
            pass
        s.close()
        status = int(out[9:12]) if out.startswith(b"HTTP/1.1 ") else 0
        return status, out.count(b"HTTP/1.1 ")

    def sized(total, name, fill="a"):
        start = f"GET /api/tasks HTTP/1.1\r\nHost: {HOST}\r\n{name}: "
        n = total - len(start) - 4
        return (start + (fill * (n // len(fill) + 1))[:n] + "\r\n\r\n").encode()

    limit = 64 * 1024
    cases = [(f"header-{n}", sized(n, "X-Filler")) for n in
             (limit, limit + 1, 81472, 81625, limit * 2 + 16 * 1024, limit * 3)]
    cases += [(f"cookie-{n}", sized(n, "Cookie")) for n in (51700, limit + 1, 70000, 90000)]
    # Thousands of tiny cookies take more of MHD's pool than the head's bytes.
    cases += [(f"cookies-{n}", sized(n, "Cookie", "a=b; ")) for n in (5000, 20000, limit)]
    many = "".join(f"X-{i}: v\r\n" for i in range(9000))
    cases.append(("many-headers", f"GET /api/tasks HTTP/1.1\r\nHost: {HOST}\r\n{many}\r\n".encode()))
    post = f"POST /api/cancel-task HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
    for te in ("xchunked", "chunked, identity"):
        cases.append((f"coding-{te.replace(' ', '')}", f"{post}Transfer-Encoding: {te}\r\n\r\n".encode()))
    for length in ("+19", "-1", "abc", "19,19"):
        cases.append((f"length-{length}", f"{post}Content-Length: {length}\r\n\r\n".encode()))
    cases.append(("no-host", b"GET /api/tasks HTTP/1.1\r\n\r\n"))
    cases.append(("no-target", b"HELLO\r\n\r\n"))
    relay = f"POST /api/source-request HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
    cases.append(("expect-100MB", f"{relay}Content-Length: 100000000\r\nExpect: 100-continue\r\n\r\n".encode()))
    for name, raw in cases:
        status, heads = exchange(raw)
        print(f"{name} {status} {heads}")


def freeze(url, folder, orders, drippers):
    order = '{"url":"%s","format":"mp3","saveDir":"%s","fileName":"o%%d"}' % (url, folder)

    def place(i):
        try:
            request("POST", "/api/download", (order % i).encode(), extra=f"Origin: http://{HOST}\r\n")
        except (OSError, ConnectionError):
            pass

    drips = []
    for _ in range(drippers):
        s = connect(timeout=30)
        drips.append(s)

    def drip():
        head = f"GET /api/tasks HTTP/1.1\r\nHost: {HOST}\r\nX-Slow: " + "x" * 100
        for i, ch in enumerate(head):
            for s in drips:
                try:
                    s.send(ch.encode())
                except OSError:
                    pass
            time.sleep(1)

    threading.Thread(target=drip, daemon=True).start()
    started = time.monotonic()
    for i in range(orders):
        threading.Thread(target=place, args=(i,), daemon=True).start()
    time.sleep(1)
    slowest = 0.0
    checks = [("GET", "/api/tasks", b""), ("GET", "/api/config", b""), ("GET", "/", b""),
              ("POST", "/api/cancel-task", b'{"id":"none"}')]
    for _ in range(5):
        for method, path, body in checks:
            t = time.monotonic()
            status, _, _ = request(method, path, body, extra=f"Origin: http://{HOST}\r\n")
            ms = (time.monotonic() - t) * 1000
            slowest = max(slowest, ms)
            if status >= 500:
                print(f"{path} answered {status}")
        time.sleep(0.2)
    print(f"slowest {slowest:.0f}")
    sys.stdout.flush()
    # Past the head time-out every dripper has been cut.
    time.sleep(max(0, 12 - (time.monotonic() - started)))
    cut = 0
    for s in drips:
        s.settimeout(0.5)
        try:
            s.recv(4096)  # the end of the stream: nothing was ever answered
            cut += 1
        except socket.timeout:
            pass
        except OSError:
            cut += 1
    print(f"drippers cut {cut}")


cmd = sys.argv[2]
if cmd == "bigheaders":
    bigheaders(int(sys.argv[3]))
elif cmd == "mixed":
    mixed(int(sys.argv[3]))
elif cmd == "refusals":
    refusals()
elif cmd == "freeze":
    freeze(sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
