#!/usr/bin/env python3
"""Draws pavix's icon: a small dialog (message lines, a secondary and a
primary button) on a blue rounded square. Writes data/icons/pavix.png
(256 px) and data/icons/pavix.ico (16 to 64 px). Plain Python, no imaging
library needed: run it again after changing the drawing."""
import os
import struct
import zlib

BLUE_TOP = (43, 125, 233)
BLUE_BOTTOM = (11, 79, 176)
WHITE = (255, 255, 255)
LINE = (176, 188, 204)
SECONDARY = (226, 231, 238)
PRIMARY = (11, 99, 204)
SHADOW = (6, 40, 96)


def rounded(x, y, left, top, right, bottom, radius):
    """Whether (x, y) lies in the rounded rectangle."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return left <= x <= right and top <= y <= bottom and (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def sample(x, y):
    """Colour and opacity at (x, y), both in 0..1 of the icon's side."""
    if not rounded(x, y, 0.03, 0.03, 0.97, 0.97, 0.2):
        return None
    colour = tuple(t + (b - t) * y for t, b in zip(BLUE_TOP, BLUE_BOTTOM))
    if rounded(x, y, 0.18, 0.27, 0.84, 0.80, 0.07):
        colour = tuple(c * 0.55 + s * 0.45 for c, s in zip(colour, SHADOW))
    if rounded(x, y, 0.16, 0.24, 0.82, 0.77, 0.07):
        colour = WHITE
        if rounded(x, y, 0.25, 0.34, 0.73, 0.39, 0.025) or rounded(x, y, 0.25, 0.44, 0.60, 0.49, 0.025):
            colour = LINE
        if rounded(x, y, 0.30, 0.59, 0.50, 0.69, 0.03):
            colour = SECONDARY
        if rounded(x, y, 0.53, 0.59, 0.73, 0.69, 0.03):
            colour = PRIMARY
    return colour


def render(size, grid=4):
    """RGBA rows, each pixel the mean of grid x grid samples."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(grid):
                for sx in range(grid):
                    c = sample((px + (sx + 0.5) / grid) / size, (py + (sy + 0.5) / grid) / size)
                    if c:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            n = grid * grid
            row += bytes((round(r / a) if a else 0, round(g / a) if a else 0,
                          round(b / a) if a else 0, round(255 * a / n)))
        rows.append(bytes(row))
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    """An icon image as a bottom-up 32-bit BGRA bitmap with its AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(p for i in range(0, len(row), 4)
                            for p in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "icons")
    with open(os.path.join(folder, "pavix.png"), "wb") as f:
        f.write(png(render(256)))
    with open(os.path.join(folder, "pavix.ico"), "wb") as f:
        f.write(ico([(size, dib(render(size))) for size in (16, 24, 32, 48, 64)]))


if __name__ == "__main__":
    main()
