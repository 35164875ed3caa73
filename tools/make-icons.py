#!/usr/bin/python3
"""Draws the program icon (a note on a blue rounded square) with the standard library only.

Writes assets/icon-256.png, frontend/public/logo.png (64 px) and frontend/public/favicon.ico
(16, 32, 48 and 256 px, each stored as PNG inside the ICO container).
"""
import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def render(size):
    px = []
    s = size / 256.0
    radius = 48 * s
    for y in range(size):
        row = []
        for x in range(size):
            # rounded square mask with soft edge
            cx = min(max(x + 0.5, radius), size - radius)
            cy = min(max(y + 0.5, radius), size - radius)
            d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
            a = max(0.0, min(1.0, radius - d + 0.5))
            t = (x + y) / (2.0 * size)
            r = int(56 + (2 - 56) * t)
            g = int(189 + (132 - 189) * t)
            b = int(248 + (199 - 248) * t)
            # white eighth note: head, stem, flag
            u, v = x / s, y / s
            head = ((u - 104) / 30) ** 2 + ((v - 178) / 22) ** 2 <= 1.0
            stem = 122 <= u <= 134 and 64 <= v <= 176
            flag = 134 <= u <= 176 and 64 <= v <= 112 and (v - 64) <= (176 - u) * 0.9 + 12 and (v - 64) >= (u - 134) * 0.6
            if a > 0 and (head or stem or flag):
                r, g, b = 255, 255, 255
            row.append((r, g, b, int(255 * a)))
        px.append(row)
    return px


def png(px):
    h, w = len(px), len(px[0])
    raw = b"".join(b"\x00" + b"".join(struct.pack("BBBB", *p) for p in row) for row in px)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def main():
    big = png(render(256))
    with open(os.path.join(ROOT, "assets", "icon-256.png"), "wb") as f:
        f.write(big)
    with open(os.path.join(ROOT, "frontend", "public", "logo.png"), "wb") as f:
        f.write(png(render(64)))
    with open(os.path.join(ROOT, "frontend", "public", "favicon.ico"), "wb") as f:
        f.write(ico([(n, png(render(n))) for n in (16, 32, 48)] + [(256, big)]))


if __name__ == "__main__":
    main()
