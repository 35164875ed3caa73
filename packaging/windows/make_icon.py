#!/usr/bin/env python3
"""Writes a Windows icon file holding one PNG picture (256x256, 32-bit) as its only entry.

Usage: make_icon.py PICTURE.png OUT.ico
"""
import struct
import sys

png = open(sys.argv[1], "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit("not a PNG file: " + sys.argv[1])
width, height = struct.unpack(">II", png[16:24])
# Sizes of 256 are written as 0; the entry's data follows the 6-byte header and 16-byte entry.
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(sys.argv[2], "wb") as out:
    out.write(header + entry + png)
