#!/usr/bin/env python3
"""Draws the program's icon from the vector shapes below and writes a
Windows icon file with 16, 32, 48 and 256 pixel images, each stored as PNG.

    make_icon.py OUT.ico
    make_icon.py --png SIZE OUT.png     one square PNG image (the Linux icons)

The artwork: a dark rounded tile with three connected nodes (a small mesh
network), one of them green. Shapes are given on a 0..1 square and
rasterised with 4x4 supersampling, so every size is drawn, not scaled.
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
SAMPLES = 4

TILE = (0.03, 0.03, 0.97, 0.97, 0.22)  # left, top, right, bottom, corner radius
NODES = [(0.30, 0.68), (0.70, 0.68), (0.50, 0.30)]
LINK_WIDTH = 0.075
NODE_RADIUS = 0.125


def rgba(hex_colour, alpha=255):
    v = int(hex_colour.lstrip("#"), 16)
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255, alpha)


# Back to front: (test, colour)
def in_round_rect(x, y, l, t, r, b, rad):
    if x < l or x > r or y < t or y > b:
        return False
    cx = min(max(x, l + rad), r - rad)
    cy = min(max(y, t + rad), b - rad)
    return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad


def in_capsule(x, y, a, b, w):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= (w / 2) ** 2


def in_circle(x, y, c, r):
    return (x - c[0]) ** 2 + (y - c[1]) ** 2 <= r * r


SHAPES = [
    (lambda x, y: in_round_rect(x, y, *TILE), rgba("#2A2E36")),
    (lambda x, y: in_round_rect(x, y, TILE[0] + 0.03, TILE[1] + 0.03, TILE[2] - 0.03, TILE[3] - 0.03, TILE[4] - 0.03),
     rgba("#111214")),
] + [
    (lambda x, y, a=NODES[i], b=NODES[(i + 1) % 3]: in_capsule(x, y, a, b, LINK_WIDTH), rgba("#8B909A"))
    for i in range(3)
] + [
    (lambda x, y, c=NODES[0]: in_circle(x, y, c, NODE_RADIUS), rgba("#ECEEF2")),
    (lambda x, y, c=NODES[1]: in_circle(x, y, c, NODE_RADIUS), rgba("#ECEEF2")),
    (lambda x, y, c=NODES[2]: in_circle(x, y, c, NODE_RADIUS * 1.15), rgba("#34D399")),
]


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]  # premultiplied
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    colour = None
                    for test, c in SHAPES:
                        if test(x, y):
                            colour = c
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 255
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            if a > 0:
                row += bytes((round(acc[0] / (acc[3] / 255)), round(acc[1] / (acc[3] / 255)),
                              round(acc[2] / (acc[3] / 255)), round(a)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--png":
        size = int(sys.argv[2])
        os.makedirs(os.path.dirname(os.path.abspath(sys.argv[3])), exist_ok=True)
        with open(sys.argv[3], "wb") as f:
            f.write(png(size, render(size)))
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico | make_icon.py --png SIZE OUT.png")
    images = [png(s, render(s)) for s in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
