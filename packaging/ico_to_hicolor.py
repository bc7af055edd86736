#!/usr/bin/env python3
"""Writes hicolor theme PNGs from the images of a Windows ICO file.

Usage: ico_to_hicolor.py ICO OUTPUT_DIR ICON_NAME SIZE...

For each size it takes the PNG-stored image or the 32-bit bitmap of that size
(palette images are left out: they are the low-colour fallbacks of the same art)
and writes OUTPUT_DIR/SIZExSIZE/apps/ICON_NAME.png.
"""
import os
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class IcoError(Exception):
    pass


def read_entries(data):
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1 or count == 0:
        raise IcoError("not an ICO file")
    entries = []
    for index in range(count):
        _, _, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        if offset + size > len(data):
            raise IcoError("image %d runs past the end of the file" % (index + 1))
        entries.append((bits, data[offset:offset + size]))
    return entries


def png_size(blob):
    if blob[12:16] != b"IHDR":
        raise IcoError("PNG image without IHDR")
    return struct.unpack_from(">II", blob, 16)


def bitmap_to_rgba_rows(blob):
    header_size, width, double_height, _, bits, compression = struct.unpack_from("<IiiHHI", blob, 0)
    if header_size != 40 or bits != 32 or compression != 0:
        raise IcoError("unsupported bitmap (header %d, %d bpp, compression %d)"
                       % (header_size, bits, compression))
    height = double_height // 2
    stride = width * 4
    if 40 + stride * height > len(blob):
        raise IcoError("bitmap of %dx%d is truncated" % (width, height))
    rows = []
    for y in range(height):
        # Bitmaps are stored bottom-up, pixels as B, G, R, A.
        start = 40 + (height - 1 - y) * stride
        bgra = blob[start:start + stride]
        rgba = bytearray(stride)
        rgba[0::4] = bgra[2::4]
        rgba[1::4] = bgra[1::4]
        rgba[2::4] = bgra[0::4]
        rgba[3::4] = bgra[3::4]
        rows.append(bytes(rgba))
    if not any(any(row[3::4]) for row in rows):
        raise IcoError("32-bit bitmap of %dx%d has no alpha" % (width, height))
    return width, height, rows


def encode_png(width, height, rows):
    def chunk(tag, payload):
        return (struct.pack(">I", len(payload)) + tag + payload
                + struct.pack(">I", zlib.crc32(tag + payload) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (PNG_SIGNATURE + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def truecolour_images(entries):
    """Maps each size to its PNG stream, PNG-stored images first, then 32-bit bitmaps."""
    found = {}
    for bits, blob in entries:
        if blob.startswith(PNG_SIGNATURE):
            width, height = png_size(blob)
            if width == height:
                found[width] = blob
    for bits, blob in entries:
        if not blob.startswith(PNG_SIGNATURE) and bits == 32:
            width, height, rows = bitmap_to_rgba_rows(blob)
            if width == height and width not in found:
                found[width] = encode_png(width, height, rows)
    return found


def main(argv):
    if len(argv) < 5:
        sys.stderr.write(__doc__)
        return 2
    ico_path, out_dir, icon_name = argv[1:4]
    sizes = [int(s) for s in argv[4:]]
    try:
        with open(ico_path, "rb") as f:
            images = truecolour_images(read_entries(f.read()))
        missing = [s for s in sizes if s not in images]
        if missing:
            raise IcoError("no 32-bit or PNG image of size %s" % ", ".join(map(str, missing)))
    except (IcoError, struct.error) as e:
        sys.stderr.write("%s: %s\n" % (ico_path, e))
        return 1
    for size in sizes:
        target_dir = os.path.join(out_dir, "%dx%d" % (size, size), "apps")
        os.makedirs(target_dir, exist_ok=True)
        with open(os.path.join(target_dir, icon_name + ".png"), "wb") as f:
            f.write(images[size])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
