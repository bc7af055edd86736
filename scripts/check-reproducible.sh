#!/usr/bin/env bash
# Builds the commit checked out (HEAD, without uncommitted changes) twice,
# each from its own copy of the sources in its own folders, and compares the
# downloads byte for byte: the Windows installer, MSI and zip, SHA256SUMS and
# the Debian package. The Windows tool chain is reused (it is built once per
# machine). Folders in WORK_DIR (a new temporary folder when not given).
#   scripts/check-reproducible.sh [WORK_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/orvek-reproducible-XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

for side in first second; do
    rm -rf "${work:?}/$side"
    mkdir -p "$work/$side/sources"
    git -C "$root" archive HEAD | tar -x -C "$work/$side/sources"
    ORVEK_WINDOWS_BUILD_DIR=$work/$side/build-windows "$work/$side/sources/scripts/build-windows.sh" \
        "$work/$side/downloads" -DORVEK_BUILD_TESTS=OFF >"$work/$side/windows.log" 2>&1 ||
        { tail -n 40 "$work/$side/windows.log" >&2; exit 1; }
    ORVEK_DEB_BUILD_DIR=$work/$side/build-deb "$work/$side/sources/scripts/build-deb.sh" \
        "$work/$side/downloads" >"$work/$side/deb.log" 2>&1 ||
        { tail -n 40 "$work/$side/deb.log" >&2; exit 1; }
done

first=$work/first/downloads second=$work/second/downloads
diff <(ls "$first") <(ls "$second") || { echo "FAIL: the two builds made different files" >&2; exit 1; }
[ "$(ls "$first" | grep -c -E '\.(exe|msi|zip|deb)$|^SHA256SUMS$')" -eq 5 ] ||
    { echo "FAIL: expected an installer, an MSI, a zip, SHA256SUMS and a .deb: $(ls "$first")" >&2; exit 1; }
status=0
for file in "$first"/*; do
    if cmp -s "$file" "$second/$(basename "$file")"; then
        echo "same bytes: $(basename "$file") ($(stat -c %s "$file") bytes)"
    else
        echo "FAIL: $(basename "$file") differs between the two builds ($work)" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] && [ $# -eq 0 ] && rm -rf "$work"
exit "$status"
