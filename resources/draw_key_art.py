#!/usr/bin/env python3
"""Draws the program's key artwork: resources/app.ico and resources/img/key.png.

Standard library only. The key is described by signed distance functions and
rasterised with supersampling, so every size is antialiased from one drawing.
Run it from anywhere: python3 resources/draw_key_art.py
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

OUTLINE = (92, 58, 12)
GOLD_LIGHT = (255, 222, 112)
GOLD_DARK = (206, 140, 26)
HIGHLIGHT = (255, 246, 200)
BACKDROP = (255, 255, 255)
DISC = (221, 234, 248)

# The key lies along +u, bow at the origin, teeth hanging towards +v.
BOW_RADIUS = 0.26
BOW_HOLE = 0.105
SHAFT = (0.16, 0.96, 0.068)            # from u, to u, half thickness
TEETH = ((0.66, 0.76, 0.22), (0.82, 0.96, 0.17))  # from u, to u, reach in v
# Below 32 pixels thin parts vanish: a sturdier key with a bigger hole.
BOLD_BOW_HOLE = 0.12
BOLD_SHAFT = (0.16, 0.96, 0.1)
BOLD_TEETH = ((0.60, 0.74, 0.25), (0.82, 0.96, 0.25))


def box_distance(u, v, u0, u1, v0, v1):
    cu, cv = (u0 + u1) / 2, (v0 + v1) / 2
    hu, hv = (u1 - u0) / 2, (v1 - v0) / 2
    du, dv = abs(u - cu) - hu, abs(v - cv) - hv
    outside = math.hypot(max(du, 0.0), max(dv, 0.0))
    return outside + min(max(du, dv), 0.0)


def key_distance(u, v, bold=False):
    r = math.hypot(u, v)
    d = max(r - BOW_RADIUS, (BOLD_BOW_HOLE if bold else BOW_HOLE) - r)
    u0, u1, half = BOLD_SHAFT if bold else SHAFT
    d = min(d, box_distance(u, v, u0, u1, -half, half))
    for t0, t1, reach in BOLD_TEETH if bold else TEETH:
        d = min(d, box_distance(u, v, t0, t1, half - 0.01, reach))
    return d


class Placement:
    """Maps image coordinates (0..1, y down) to the key's own frame."""

    def __init__(self, margin):
        angle = math.radians(45)
        self.du = (math.cos(angle), math.sin(angle))
        self.dv = (-math.sin(angle), math.cos(angle))
        points = [(BOW_RADIUS * math.cos(a / 16 * math.pi), BOW_RADIUS * math.sin(a / 16 * math.pi))
                  for a in range(32)]
        u0, u1, half = SHAFT
        points += [(u1, -half), (u1, half)]
        points += [(t1, reach) for _, t1, reach in TEETH] + [(t0, reach) for t0, _, reach in TEETH]
        xs = [u * self.du[0] + v * self.dv[0] for u, v in points]
        ys = [u * self.du[1] + v * self.dv[1] for u, v in points]
        extent = max(max(xs) - min(xs), max(ys) - min(ys))
        self.scale = (1 - 2 * margin) / extent
        self.cx = (max(xs) + min(xs)) / 2
        self.cy = (max(ys) + min(ys)) / 2

    def to_key(self, x, y):
        px = (x - 0.5) / self.scale + self.cx
        py = (y - 0.5) / self.scale + self.cy
        return (px * self.du[0] + py * self.du[1], px * self.dv[0] + py * self.dv[1])


def mix(a, b, t):
    t = min(max(t, 0.0), 1.0)
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def key_colour(u, v, d, stroke):
    """Colour of a point inside the key (d < 0), or None outside it."""
    if d >= 0:
        return None
    if d >= -stroke:
        return OUTLINE
    colour = mix(GOLD_LIGHT, GOLD_DARK, (v + BOW_RADIUS) / (2 * BOW_RADIUS) * 0.8 + u * 0.25)
    if d < -stroke and d >= -2.2 * stroke and v < 0:
        colour = mix(colour, HIGHLIGHT, 0.55)
    return colour


def render(size, stroke_px, samples):
    """RGBA rows of the key at size x size, straight (not premultiplied) alpha."""
    bold = size < 32
    place = Placement(margin=0.04 if size >= 32 else 0.0)
    pixel = 1.0 / size / place.scale
    stroke = stroke_px * pixel
    reach = pixel * 0.75
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            u, v = place.to_key((px + 0.5) / size, (py + 0.5) / size)
            d = key_distance(u, v, bold)
            if d > reach:
                row.append((0, 0, 0, 0))
                continue
            # The distance is 1-Lipschitz: far from every edge, one sample decides.
            if abs(v) > reach and all(abs(d - edge) > reach for edge in (0, -stroke, -2.2 * stroke)):
                colour = key_colour(u, v, d, stroke)
                row.append(tuple(int(round(c)) for c in colour) + (255,))
                continue
            acc = [0.0, 0.0, 0.0]
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    u, v = place.to_key((px + (sx + 0.5) / samples) / size,
                                        (py + (sy + 0.5) / samples) / size)
                    colour = key_colour(u, v, key_distance(u, v, bold), stroke)
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            acc[i] += colour[i]
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                alpha = int(round(255 * covered / (samples * samples)))
                row.append(tuple(int(round(c / covered)) for c in acc) + (alpha,))
        rows.append(row)
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rows, with_alpha):
    height, width = len(rows), len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for pixel in row:
            raw.extend(pixel if with_alpha else pixel[:3])
    colour_type = 6 if with_alpha else 2
    out = b"\x89PNG\r\n\x1a\n"
    out += png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
    if not with_alpha:
        out += png_chunk(b"sBIT", bytes((8, 8, 8)))
    out += png_chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    out += png_chunk(b"IEND", b"")
    return out


def mask_rows(rows):
    """The 1-bit AND mask, bottom row first: 1 where the pixel is transparent."""
    out = bytearray()
    stride = ((len(rows[0]) + 31) // 32) * 4
    for row in reversed(rows):
        line = bytearray(stride)
        for x, pixel in enumerate(row):
            if pixel[3] < 128:
                line[x // 8] |= 0x80 >> (x % 8)
        out += line
    return bytes(out)


def bitmap_header(size, bits, image_bytes):
    return struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bits, 0, image_bytes, 0, 0, 0, 0)


def encode_bgra_bitmap(rows):
    size = len(rows)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a)) if a else b"\0\0\0\0"
    mask = mask_rows(rows)
    return bitmap_header(size, 32, len(pixels) + len(mask)) + bytes(pixels) + mask


def opaque_colours(rows):
    return [pixel[:3] for row in rows for pixel in row if pixel[3] >= 128]


def median_cut(colours, count):
    boxes = [sorted(set(colours))]
    while len(boxes) < count:
        boxes.sort(key=lambda b: -max(max(c[i] for c in b) - min(c[i] for c in b) for i in range(3)))
        box = boxes[0]
        if len(box) < 2:
            break
        channel = max(range(3), key=lambda i: max(c[i] for c in box) - min(c[i] for c in box))
        box.sort(key=lambda c: c[channel])
        half = len(box) // 2
        boxes[0:1] = [box[:half], box[half:]]
    return [tuple(sum(c[i] for c in b) // len(b) for i in range(3)) for b in boxes if b]


def encode_palette_bitmap(rows, bits):
    size = len(rows)
    entries = 1 << bits
    # Index 0 stays black for the transparent pixels the mask cuts out.
    colours = opaque_colours(rows)
    unique = sorted(set(colours))
    palette = [(0, 0, 0)] + (unique if len(unique) < entries else median_cut(colours, entries - 1))
    palette += [(0, 0, 0)] * (entries - len(palette))

    def nearest(c):
        return min(range(1, entries), key=lambda i: sum((palette[i][k] - c[k]) ** 2 for k in range(3)))

    cache = {}
    stride = ((size * bits + 31) // 32) * 4
    pixels = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, pixel in enumerate(row):
            index = 0
            if pixel[3] >= 128:
                index = cache.setdefault(pixel[:3], nearest(pixel[:3]))
            if bits == 8:
                line[x] = index
            else:
                line[x // 2] |= index << (4 if x % 2 == 0 else 0)
        pixels += line
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    mask = mask_rows(rows)
    return bitmap_header(size, bits, len(pixels) + len(mask)) + table + bytes(pixels) + mask


def encode_ico(images):
    """images: (size, bits, colour count, data) in directory order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, bits, colours, data in images:
        side = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", side, side, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def flatten(rows, disc_radius):
    """Key over a pale disc on white, for the alpha-less PNG."""
    size = len(rows)
    out = []
    for y, row in enumerate(rows):
        line = []
        for x, (r, g, b, a) in enumerate(row):
            dist = math.hypot(x + 0.5 - size / 2, y + 0.5 - size / 2)
            under = mix(BACKDROP, DISC, disc_radius + 0.5 - dist)
            t = a / 255.0
            line.append(tuple(int(round(under[i] + ((r, g, b)[i] - under[i]) * t)) for i in range(3)))
        out.append(line)
    return out


def stroke_for(size):
    return size / 36.0 if size >= 48 else 0.8


def main():
    small = render(16, stroke_for(16), 8)
    images = [
        (16, 4, 16, encode_palette_bitmap(small, 4)),
        (16, 8, 0, encode_palette_bitmap(small, 8)),
        (256, 32, 0, encode_png(render(256, stroke_for(256), 4), with_alpha=True)),
    ]
    for size in (128, 48, 32, 24, 16):
        rows = small if size == 16 else render(size, stroke_for(size), 6 if size < 64 else 4)
        images.append((size, 32, 0, encode_bgra_bitmap(rows)))
    with open(os.path.join(HERE, "app.ico"), "wb") as f:
        f.write(encode_ico(images))

    picture = flatten(render(204, stroke_for(204), 4), disc_radius=98)
    os.makedirs(os.path.join(HERE, "img"), exist_ok=True)
    with open(os.path.join(HERE, "img", "key.png"), "wb") as f:
        f.write(encode_png([[p + (255,) for p in row] for row in picture], with_alpha=False))


if __name__ == "__main__":
    main()
