#!/usr/bin/env bash
# Installs the build tree into a scratch DESTDIR and checks what a desktop reads:
# the desktop entry and the AppStream metainfo pass their validators, and the
# program and every icon the entry names are in place.
# Usage: check_install.sh CMAKE BUILD_DIR SCRATCH_DIR APP_ID EXECUTABLE ICON_SIZE...
set -euo pipefail
cmake=$1 build=$2 scratch=$3 id=$4 exe=$5
shift 5
for tool in desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$scratch"
mkdir -p "$(dirname "$scratch")"
DESTDIR="$scratch" "$cmake" --install "$build" --prefix /usr >"$scratch.log" 2>&1 \
    || { cat "$scratch.log"; fail "install"; }
usr="$scratch/usr"
desktop="$usr/share/applications/$id.desktop"
metainfo="$usr/share/metainfo/$id.metainfo.xml"

[ -x "$usr/bin/$exe" ] || fail "no executable $usr/bin/$exe"
for size in "$@"; do
    icon="$usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
    file "$icon" | grep -q "PNG image data, $size x $size, 8-bit/color RGBA" \
        || fail "icon $size: $(file "$icon")"
done

report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $report"
if grep -E ': (error|warning):' <<<"$report"; then fail "desktop-file-validate complains"; fi
[ -n "$report" ] && echo "$report"
grep -qx 'Categories=Utility;Security;' "$desktop" || fail "categories"
grep -qx "Icon=$id" "$desktop" || fail "the entry names another icon"
grep -qx "Exec=$exe" "$desktop" || fail "Exec must start the program with no file argument"
if grep -q '^MimeType=' "$desktop"; then fail "the program opens no file given to it"; fi

appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
appstreamcli validate-tree --no-net "$scratch" || fail "appstreamcli validate-tree"
echo "PASS"
