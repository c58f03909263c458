#!/usr/bin/env python3
"""Draws the application's logo and tray icons (no image libraries needed).

logo.png       the window and application icon
icons/icon.ico       tray icon while connected (white mark on green)
icons/iconWhite.ico  tray icon otherwise (white mark, for the dark taskbar)
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


# The mark: a "V" of two strokes in a unit square.
V = [(0.28, 0.32), (0.5, 0.72), (0.72, 0.32)]


def in_mark(x, y, width):
    return (seg_dist(x, y, *V[0], *V[1]) < width or seg_dist(x, y, *V[1], *V[2]) < width)


def render(size, disc, mark, stroke=0.075, ring=None):
    """RGBA rows; colours are (r, g, b, a) or None."""
    ss = 4
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sj in range(ss):
                for si in range(ss):
                    x = (i + (si + 0.5) / ss) / size
                    y = (j + (sj + 0.5) / ss) / size
                    r = math.hypot(x - 0.5, y - 0.5)
                    colour = None
                    if disc and r < 0.47:
                        colour = disc
                    if ring and 0.40 < r < 0.47:
                        colour = ring
                    if in_mark(x, y, stroke):
                        colour = mark
                    if colour:
                        a = colour[3] / 255.0
                        for k in range(3):
                            acc[k] += colour[k] * a
                        acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [min(255, int(round(acc[k] / acc[3]))) for k in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [int(round(alpha * 255))])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """ICO holding PNG images (read by Windows Vista and later and by Qt)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


GREEN = (0x1F, 0x8A, 0x70, 255)
WHITE = (255, 255, 255, 255)


def write(path, data):
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(data)


def main():
    write("logo.png", png(256, render(256, GREEN, WHITE)))
    sizes = [16, 32, 48, 256]
    write("icons/icon.ico", ico([(s, png(s, render(s, GREEN, WHITE, stroke=0.09))) for s in sizes]))
    write("icons/iconWhite.ico",
          ico([(s, png(s, render(s, None, WHITE, stroke=0.09, ring=WHITE))) for s in sizes]))


if __name__ == "__main__":
    main()
