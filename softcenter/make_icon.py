#!/usr/bin/env python3
"""Draws the add-on's SoftCenter icon (res/icon-tarnledger.png): a ledger page with a
heartbeat line on a rounded teal square. Standard library only; the output is checked in,
run this again only to change the picture."""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 128


def rounded_box(x, y, x0, y0, x1, y1, r):
    """Signed distance from (x, y) to a rounded rectangle (negative inside)."""
    cx, cy = min(max(x, x0 + r), x1 - r), min(max(y, y0 + r), y1 - r)
    return math.hypot(x - cx, y - cy) - r


def segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def coverage(distance):
    return max(0.0, min(1.0, 0.5 - distance))


def blend(under, colour, alpha):
    return tuple(u * (1 - alpha) + c * alpha for u, c in zip(under, colour))


PULSE = [(14, 80), (40, 80), (50, 58), (62, 100), (74, 66), (82, 80), (114, 80)]


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    shape = coverage(rounded_box(px, py, 4, 4, 124, 124, 22))
    if shape == 0:
        return (0, 0, 0, 0)
    t = py / SIZE
    rgb = (43 + (22 - 43) * t, 122 + (66 - 122) * t, 140 + (90 - 140) * t)
    page = coverage(rounded_box(px, py, 30, 18, 98, 110, 8))
    rgb = blend(rgb, (236, 243, 245), page)
    for row in (34, 46):
        rgb = blend(rgb, (120, 150, 160), coverage(segment(px, py, 42, row, 86, row) - 2.5))
    line = min(segment(px, py, *PULSE[i], *PULSE[i + 1]) for i in range(len(PULSE) - 1))
    rgb = blend(rgb, (230, 80, 60), coverage(line - 3.5))
    return (*(round(c) for c in rgb), round(255 * shape))


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else
               Path(__file__).parent / "tarnledger/res/icon-tarnledger.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out.write_bytes(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
