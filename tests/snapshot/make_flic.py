#!/usr/bin/env python3
"""Writes an FLC animation (Autodesk Animator Pro; ffmpeg has no FLIC encoder) from 8-bit gray
frames: a gray palette, then each frame whole (FLI_COPY), 40 ms a frame (25 fps).
Usage: make_flic.py RAW WIDTH HEIGHT OUT, RAW being `ffmpeg ... -f rawvideo -pix_fmt gray`."""
import struct
import sys

raw, width, height, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
FRAME_MAGIC, COLOR_256, FLI_COPY = 0xF1FA, 4, 16
data = open(raw, "rb").read()
size = width * height
pictures = [data[i:i + size] for i in range(0, len(data) - size + 1, size)]


def chunk(kind, body):
    return struct.pack("<IH", 6 + len(body), kind) + body


palette = chunk(COLOR_256, struct.pack("<HBB", 1, 0, 0) + bytes(v for g in range(256)
                                                                  for v in (g, g, g)))
frames = b""
for i, picture in enumerate(pictures):
    chunks = ([palette] if i == 0 else []) + [chunk(FLI_COPY, picture)]
    body = b"".join(chunks)
    frames += struct.pack("<IHH8x", 16 + len(body), FRAME_MAGIC, len(chunks)) + body
header = struct.pack("<IHHHHHHI", 128 + len(frames), 0xAF12, len(pictures), width, height, 8,
                     3, 40).ljust(128, b"\0")
open(out, "wb").write(header + frames)
