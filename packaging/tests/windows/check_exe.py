#!/usr/bin/env python3
"""Checks the linked Windows executable itself, as binutils read it: a GUI
program, one export (OPENSSL_Applink), and as resources exactly the icon group
IDI_ICON1 in US English, whose icons are app.ico's images byte for byte.

Usage: check_exe.py OBJDUMP PROGRAM.exe APP.ico
"""
import os
import re
import struct
import subprocess
import sys
import tempfile

RT_ICON, RT_GROUP_ICON = 3, 14
LANG_EN_US = 0x0409


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def objdump(tool, *arguments):
    return subprocess.run([tool, *arguments], check=True, capture_output=True, text=True).stdout


def resource_section(tool, exe):
    """The .rsrc section's bytes and the address the section is loaded at."""
    headers = objdump(tool, "-h", exe)
    match = re.search(r"^\s*\d+\s+\.rsrc\s+([0-9a-f]+)\s+([0-9a-f]+)", headers, re.M)
    if not match:
        fail("the executable has no resource section")
    base = int(objdump(tool, "-p", exe).split("ImageBase")[1].split()[0], 16)
    address = int(match.group(2), 16) - base
    objcopy = tool.replace("objdump", "objcopy")
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "rsrc.bin")
        subprocess.run([objcopy, "-O", "binary", "--only-section=.rsrc", exe, out], check=True)
        with open(out, "rb") as f:
            return f.read(), address


def read_tree(section, offset=0, depth=0):
    """The resource directory (PE format, .rsrc) as {type: {name: {lang: bytes}}}."""
    named, numbered = struct.unpack_from("<HH", section, offset + 12)
    tree = {}
    for i in range(named + numbered):
        name, target = struct.unpack_from("<II", section, offset + 16 + 8 * i)
        if name & 0x80000000:
            length = struct.unpack_from("<H", section, name & 0x7FFFFFFF)[0]
            start = (name & 0x7FFFFFFF) + 2
            name = section[start:start + 2 * length].decode("utf-16-le")
        if target & 0x80000000:
            tree[name] = read_tree(section, target & 0x7FFFFFFF, depth + 1)
        else:
            tree[name] = struct.unpack_from("<II", section, target)
    return tree


def ico_images(path):
    with open(path, "rb") as f:
        ico = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", ico)
    if (reserved, kind) != (0, 1):
        fail(path + " is not an icon file")
    images = []
    for i in range(count):
        entry = ico[6 + 16 * i:6 + 16 * (i + 1)]
        size, offset = struct.unpack_from("<II", entry, 8)
        images.append((entry[:12], ico[offset:offset + size]))
    return images


def exported_names(private_headers):
    """The names in objdump -p's name table, the lines after its
    "[Ordinal/Name Pointer] Table" heading up to the next blank line (the
    export address table above it lists addresses, not names)."""
    table = re.search(r"^\[Ordinal/Name Pointer\] Table[^\n]*\n((?:[ \t]*\[[^\n]*\n)*)", private_headers, re.M)
    if not table:
        return []
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table.group(1), re.M)


def main():
    tool, exe, ico = sys.argv[1:4]
    private = objdump(tool, "-p", exe)
    subsystem = re.search(r"^Subsystem\s+\S+\s+\((.*)\)", private, re.M)
    if not subsystem or subsystem.group(1) != "Windows GUI":
        fail("not a GUI program: " + (subsystem.group(1) if subsystem else "no subsystem"))
    exports = exported_names(private)
    if exports != ["OPENSSL_Applink"]:
        fail("exports are %s, not only OPENSSL_Applink" % exports)

    section, address = resource_section(tool, exe)
    tree = read_tree(section)

    def data(leaf):
        rva, size = leaf
        return section[rva - address:rva - address + size]

    if sorted(tree) != [RT_ICON, RT_GROUP_ICON]:
        fail("resource types are %s, not only icons and the icon group" % sorted(tree))
    groups = tree[RT_GROUP_ICON]
    if list(groups) != ["IDI_ICON1"] or list(groups["IDI_ICON1"]) != [LANG_EN_US]:
        fail("icon groups are %s" % {k: list(v) for k, v in groups.items()})
    group = data(groups["IDI_ICON1"][LANG_EN_US])
    count = struct.unpack_from("<H", group, 4)[0]
    images = ico_images(ico)
    if count != len(images) or count != 8:
        fail("the group has %d icons; app.ico has %d" % (count, len(images)))
    icons = tree[RT_ICON]
    if len(icons) != count:
        fail("%d icon resources for %d icons in the group" % (len(icons), count))
    for i, (header, image) in enumerate(images):
        entry = group[6 + 14 * i:6 + 14 * (i + 1)]
        icon_id = struct.unpack_from("<H", entry, 12)[0]
        if entry[:12] != header[:12]:
            fail("icon %d's header differs from app.ico's" % i)
        if list(icons.get(icon_id, {})) != [LANG_EN_US]:
            fail("icon %d is missing or not in US English" % icon_id)
        if data(icons[icon_id][LANG_EN_US]) != image:
            fail("icon %d differs from app.ico's image %d" % (icon_id, i))
    print("PASS: GUI program, exports OPENSSL_Applink only, resources IDI_ICON1 with %d icons" % count)


if __name__ == "__main__":
    main()
