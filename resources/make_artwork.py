#!/usr/bin/env python3
"""Draws the default artwork of the bootstrap executable: the icon set and the splash image.

The mark is an isometric parcel with a band of tape; the splash shows it next to the word
"Loading..." set in a small built-in pixel font. Everything is plain Python (zlib and struct)
and deterministic, so running the script again rewrites the committed files byte for byte.

Icons: icon-N.png for N in 16, 24, 32, 48, 64, 128, 256, RGBA (colour type 6).
Splash: splash.png, 780 x 300, RGB (colour type 2), no alpha.
Each file holds exactly the chunks IHDR, one IDAT and IEND.
"""

import argparse
import math
import os
import struct
import zlib

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
SPLASH_SIZE = (780, 300)
SUBROWS = 4  # vertical samples per pixel row; horizontal coverage is exact


# --- PNG output ------------------------------------------------------------------------------


def png_chunk(kind, data):
    crc = zlib.crc32(kind + data) & 0xFFFFFFFF
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prior, bpp):
    out = bytearray(len(row))
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = prior[i]
        c = prior[i - bpp] if i >= bpp else 0
        if kind == 0:
            predictor = 0
        elif kind == 1:
            predictor = a
        elif kind == 2:
            predictor = b
        elif kind == 3:
            predictor = (a + b) // 2
        else:
            predictor = paeth(a, b, c)
        out[i] = (x - predictor) & 0xFF
    return out


def encode_png(width, height, channels, pixels):
    """pixels: bytes of rows top to bottom, `channels` bytes per pixel (3 = RGB, 4 = RGBA)."""
    stride = width * channels
    prior = bytes(stride)
    raw = bytearray()
    for y in range(height):
        row = pixels[y * stride : (y + 1) * stride]
        # The usual heuristic: the filter whose output has the smallest signed sum.
        candidates = [filter_row(kind, row, prior, channels) for kind in range(5)]
        costs = [sum(v if v < 128 else 256 - v for v in c) for c in candidates]
        best = costs.index(min(costs))
        raw.append(best)
        raw += candidates[best]
        prior = row
    colour_type = 6 if channels == 4 else 2
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", header)
        + png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + png_chunk(b"IEND", b"")
    )


# --- Drawing ---------------------------------------------------------------------------------


def new_canvas(width, height, colour=(0.0, 0.0, 0.0, 0.0)):
    """A canvas is (width, height, list of premultiplied RGBA floats in 0..1)."""
    r, g, b, a = colour
    return (width, height, [r * a, g * a, b * a, a] * (width * height))


def span_coverage(xs, width, coverage, weight):
    """Adds the exact horizontal coverage of the spans [xs[0], xs[1]), [xs[2], xs[3]), ..."""
    for left, right in zip(xs[0::2], xs[1::2]):
        left, right = max(left, 0.0), min(right, float(width))
        if right <= left:
            continue
        first, last = int(left), min(int(right), width - 1)
        if first == last:
            coverage[first] += (right - left) * weight
            continue
        coverage[first] += (first + 1 - left) * weight
        for x in range(first + 1, last):
            coverage[x] += weight
        coverage[last] += (right - last) * weight


def fill_polygon(canvas, points, paint):
    """Fills a polygon (even-odd rule) with paint(x, y) -> (r, g, b, a), antialiased."""
    width, height, data = canvas
    edges = [(points[i], points[(i + 1) % len(points)]) for i in range(len(points))]
    top = max(0, int(min(p[1] for p in points)))
    bottom = min(height, int(max(p[1] for p in points)) + 1)
    for y in range(top, bottom):
        coverage = [0.0] * width
        for k in range(SUBROWS):
            sy = y + (k + 0.5) / SUBROWS
            xs = []
            for (x0, y0), (x1, y1) in edges:
                if (y0 <= sy < y1) or (y1 <= sy < y0):
                    xs.append(x0 + (sy - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            span_coverage(xs, width, coverage, 1.0 / SUBROWS)
        for x, cover in enumerate(coverage):
            if cover <= 0.0:
                continue
            r, g, b, a = paint(x + 0.5, y + 0.5)
            alpha = min(cover, 1.0) * a
            i = (y * width + x) * 4
            keep = 1.0 - alpha
            data[i] = r * alpha + data[i] * keep
            data[i + 1] = g * alpha + data[i + 1] * keep
            data[i + 2] = b * alpha + data[i + 2] * keep
            data[i + 3] = alpha + data[i + 3] * keep


def circle_point(angle):
    # Rounded so that the last bit of the platform's libm cannot change the output.
    return (round(math.cos(angle), 12), round(math.sin(angle), 12))


def ellipse(cx, cy, rx, ry, steps=96):
    points = (circle_point(2.0 * math.pi * i / steps) for i in range(steps))
    return [(cx + rx * u, cy + ry * v) for u, v in points]


def hex_colour(text):
    return tuple(int(text[i : i + 2], 16) / 255.0 for i in (1, 3, 5))


def gradient(start, end, p0, p1, alpha=1.0):
    """Linear gradient from colour `start` at point p0 to `end` at p1."""
    c0, c1 = hex_colour(start), hex_colour(end)
    dx, dy = p1[0] - p0[0], p1[1] - p0[1]
    length2 = dx * dx + dy * dy

    def paint(x, y):
        t = ((x - p0[0]) * dx + (y - p0[1]) * dy) / length2
        t = min(max(t, 0.0), 1.0)
        return tuple(a + (b - a) * t for a, b in zip(c0, c1)) + (alpha,)

    return paint


def radial(colour, centre, radius, alpha):
    """Colour fading out from `centre`: full `alpha` there, nothing at `radius`."""
    rgb = hex_colour(colour)

    def paint(x, y):
        distance = math.hypot(x - centre[0], y - centre[1]) / radius
        return rgb + (alpha * max(1.0 - distance, 0.0) ** 2,)

    return paint


def solid(colour, alpha=1.0):
    rgb = hex_colour(colour)
    return lambda x, y: rgb + (alpha,)


def to_bytes(canvas, channels):
    width, height, data = canvas
    out = bytearray()
    for i in range(0, width * height * 4, 4):
        a = data[i + 3]
        if channels == 4:
            # Straight (not premultiplied) alpha, as PNG stores it.
            if a <= 0.0:
                out += b"\0\0\0\0"
                continue
            rgb = [min(data[i + c] / a, 1.0) for c in range(3)]
            out += bytes(int(v * 255.0 + 0.5) for v in rgb + [a])
        else:
            out += bytes(int(min(data[i + c], 1.0) * 255.0 + 0.5) for c in range(3))
    return bytes(out)


# --- The parcel mark -------------------------------------------------------------------------


def lerp(p, q, t):
    return (p[0] + (q[0] - p[0]) * t, p[1] + (q[1] - p[1]) * t)


def draw_parcel(canvas, left, top, size, shadow=True):
    """Isometric parcel in the square (left, top, size): three shaded faces and a tape band
    that runs over the lid and down the right-hand side."""

    def at(u, v):
        return (left + u * size, top + v * size)

    t, ur, lr = at(0.5, 0.07), at(0.91, 0.285), at(0.91, 0.715)
    b, ll, ul, c = at(0.5, 0.93), at(0.09, 0.715), at(0.09, 0.285), at(0.5, 0.5)

    if shadow:
        shadow_outline = ellipse(*at(0.5, 0.9), 0.36 * size, 0.07 * size)
        fill_polygon(canvas, shadow_outline, solid("#000000", 0.22))
    # The silhouette goes first so that the antialiased seams between faces show a dark edge
    # instead of whatever lies behind.
    fill_polygon(canvas, [t, ur, lr, b, ll, ul], solid("#0B3340"))
    fill_polygon(canvas, [t, ur, c, ul], gradient("#A6EDE0", "#5CC4C6", t, c))
    fill_polygon(canvas, [ul, c, b, ll], gradient("#2DADB0", "#1A7386", ul, b))
    fill_polygon(canvas, [c, ur, lr, b], gradient("#1B6A80", "#103F54", c, lr))

    half = 0.13
    lid = [lerp(ul, t, 0.5 - half), lerp(ul, t, 0.5 + half)]
    lid += [lerp(c, ur, 0.5 + half), lerp(c, ur, 0.5 - half)]
    side = [lerp(c, ur, 0.5 - half), lerp(c, ur, 0.5 + half)]
    side += [lerp(b, lr, 0.5 + half), lerp(b, lr, 0.5 - half)]
    fill_polygon(canvas, lid, gradient("#FFE08A", "#F4BE4F", lid[0], lid[2]))
    fill_polygon(canvas, side, gradient("#D9962F", "#B8761F", side[0], side[3]))


def icon(size):
    canvas = new_canvas(size, size)
    # Small sizes keep every pixel for the box itself.
    draw_parcel(canvas, 0.0, 0.0, float(size), shadow=size >= 48)
    return encode_png(size, size, 4, to_bytes(canvas, 4))


# --- Pixel font ------------------------------------------------------------------------------

# 5 x 9 cells: rows 0-6 from cap height to baseline, rows 7-8 for descenders.
GLYPHS = {
    "L": ["#", "#", "#", "#", "#", "#", "#####"],
    "P": ["####", "#...#", "#...#", "####", "#", "#", "#"],
    "a": ["", "", ".###", "....#", ".####", "#...#", ".####"],
    "c": ["", "", ".####", "#", "#", "#", ".####"],
    "d": ["....#", "....#", ".####", "#...#", "#...#", "#...#", ".####"],
    "e": ["", "", ".###", "#...#", "#####", "#", ".###"],
    "g": ["", "", ".####", "#...#", "#...#", "#...#", ".####", "....#", ".###"],
    "h": ["#", "#", "#.##", "##..#", "#...#", "#...#", "#...#"],
    "i": ["#", "", "#", "#", "#", "#", "#"],
    "l": ["##", ".#", ".#", ".#", ".#", ".#", "###"],
    "n": ["", "", "#.##", "##..#", "#...#", "#...#", "#...#"],
    "o": ["", "", ".###", "#...#", "#...#", "#...#", ".###"],
    "p": ["", "", "####", "#...#", "#...#", "#...#", "####", "#", "#"],
    "r": ["", "", "#.##", "##..#", "#", "#", "#"],
    "t": ["", ".#", "####", ".#", ".#", ".#..#", "..##"],
    ".": ["", "", "", "", "", "", "#"],
    " ": [""],
}
SPACE_ADVANCE = 3


def glyph_width(glyph):
    return max(len(row.rstrip(".")) for row in glyph)


def draw_text(canvas, text, left, top, cell, paint):
    """Sets text with its cap height at `top`; each font cell is a cell x cell square."""
    x = left
    for ch in text:
        glyph = GLYPHS[ch]
        if ch == " ":
            x += SPACE_ADVANCE * cell
            continue
        for row_index, row in enumerate(glyph):
            y = top + row_index * cell
            column = 0
            while column < len(row):
                if row[column] != "#":
                    column += 1
                    continue
                run = column
                while run < len(row) and row[run] == "#":
                    run += 1
                x0, x1 = x + column * cell, x + run * cell
                fill_polygon(canvas, [(x0, y), (x1, y), (x1, y + cell), (x0, y + cell)], paint)
                column = run
        x += (glyph_width(glyph) + 1) * cell


# --- Splash ----------------------------------------------------------------------------------


def rounded_rect(left, top, right, bottom, radius, steps=12):
    corners = [
        (right - radius, bottom - radius, 0.0),
        (left + radius, bottom - radius, 0.5 * math.pi),
        (left + radius, top + radius, math.pi),
        (right - radius, top + radius, 1.5 * math.pi),
    ]
    points = []
    for cx, cy, start in corners:
        for i in range(steps + 1):
            u, v = circle_point(start + 0.5 * math.pi * i / steps)
            points.append((cx + radius * u, cy + radius * v))
    return points


def splash():
    width, height = SPLASH_SIZE
    canvas = new_canvas(width, height, hex_colour("#0E1E2B") + (1.0,))
    fill_polygon(
        canvas,
        [(0, 0), (width, 0), (width, height), (0, height)],
        gradient("#10283A", "#0B1620", (0, 0), (width, height)),
    )
    # A soft glow behind the mark.
    fill_polygon(canvas, ellipse(165, 150, 160, 160), radial("#3FB8BE", (165, 150), 160, 0.3))
    draw_parcel(canvas, 75.0, 55.0, 180.0)

    title, cell = "Loading...", 7
    left, top = 300, 92
    title_paint = gradient("#FFFFFF", "#CFE9EC", (0, top), (0, top + 7 * cell))
    draw_text(canvas, title, left, top, cell, title_paint)
    rule_top = top + 9 * cell + 12
    fill_polygon(
        canvas,
        rounded_rect(left, rule_top, left + 64, rule_top + 5, 2.5),
        solid("#F4BE4F"),
    )
    draw_text(canvas, "Preparing the application", left, rule_top + 26, 3, solid("#8FB3BF"))
    return encode_png(width, height, 3, to_bytes(canvas, 3))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--output-dir",
        default=os.path.dirname(os.path.abspath(__file__)),
        help="folder to write the PNG files into (default: next to this script)",
    )
    args = parser.parse_args()
    os.makedirs(args.output_dir, exist_ok=True)
    outputs = {f"icon-{size}.png": icon(size) for size in ICON_SIZES}
    outputs["splash.png"] = splash()
    for name, data in outputs.items():
        with open(os.path.join(args.output_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
