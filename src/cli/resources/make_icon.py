#!/usr/bin/env python3
"""Draws the bootstrapper's icon and writes it as a Windows .ico file.

    python3 src/cli/resources/make_icon.py src/cli/resources/bootstrap.ico

The picture is our own: a rounded square shading from deep blue to teal,
holding a white arrow that points down into a tray (installing), drawn
from a few geometric shapes. Sizes 16, 32 and 48 are stored as 32-bit
BGRA bitmaps (which every Windows version reads), 256 as a PNG. Only the
standard library is used, and the output is the same on every run.
"""
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
TOP = (18, 52, 140)      # deep blue
BOTTOM = (14, 160, 150)  # teal
WHITE = (255, 255, 255)


def inside_rounded_square(x, y, radius):
    # The unit square [0,1]^2 with rounded corners.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_mark(x, y):
    # Arrow shaft, arrow head, and a tray under it.
    shaft = 0.44 <= x <= 0.56 and 0.18 <= y <= 0.52
    head = 0.44 <= y <= 0.66 and abs(x - 0.5) <= (0.66 - y) * 1.1
    tray_floor = 0.24 <= x <= 0.76 and 0.74 <= y <= 0.82
    tray_sides = (0.24 <= x <= 0.32 or 0.68 <= x <= 0.76) and 0.60 <= y <= 0.82
    return shaft or head or tray_floor or tray_sides


def render(size):
    """Rows of (r, g, b, a), top row first, with 4x4 supersampling."""
    n = 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            bg = mark = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_rounded_square(x, y, 0.2):
                        bg += 1
                        if inside_mark(x, y):
                            mark += 1
            alpha = bg / (n * n)
            if bg == 0:
                row.append((0, 0, 0, 0))
                continue
            t = (py + 0.5) / size
            base = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
            w = mark / bg
            rgb = [round(base[i] * (1 - w) + WHITE[i] * w) for i in range(3)]
            row.append((rgb[0], rgb[1], rgb[2], round(alpha * 255)))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    size = len(rows)
    # BITMAPINFOHEADER; the height counts the colour and the mask halves.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b"\x00" * (mask_row * size)  # the alpha channel decides
    return header + pixels + mask


def ico():
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(rows) if size >= 256 else dib(rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(ico())
