#!/usr/bin/env bash
# Makes the Windows downloads from a built tree:
#   downloads.sh BUILD_DIR OUTDIR [WORK_DIR]
# leaves in OUTDIR the installer (.exe), the MSI, the portable .zip (with a
# LEEME.txt) and SHA256SUMS. The program folder is installed from the tree
# (nothing is built), every .exe and .dll stripped, and signed when
# ORVEK_SIGN_PKCS12 and ORVEK_SIGN_PASSWORD_FILE are set (sign.sh). The folder
# stays in WORK_DIR/<name> (BUILD_DIR/packaging-work/<name>) for the tests.
# SOURCE_DATE_EPOCH is every file time: the same tree gives the same bytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set (the commit time: git log -1 --format=%ct)}"
export TZ=UTC LC_ALL=C.UTF-8
config=$build/CPackConfig.cmake
setting() { sed -n "s/^set($1 \"\(.*\)\")$/\1/p" "$config"; }
name=$(setting CPACK_PACKAGE_FILE_NAME) version=$(setting CPACK_PACKAGE_VERSION)
executable=$(setting CPACK_ORVEK_NSIS_EXECUTABLE) arch=$(setting CPACK_ORVEK_MSI_ARCH)
icon=$(setting CPACK_ORVEK_ICON)
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
[ -n "$name" ] && [ -n "$arch" ] && [ -n "$strip" ] || { echo "$config is not a Windows build's" >&2; exit 2; }

work=${3:-$build/packaging-work}
folder=$work/$name
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$folder" >"$work/install.log"
# Debug sections are most of the size (libstdc++ alone has 20 MB); -p keeps
# the PE header's time as linked (none), which strip would otherwise set.
find "$folder" -type f \( -name '*.exe' -o -name '*.dll' \) -exec "$strip" --strip-all -p {} +

if [ -n "${ORVEK_SIGN_PKCS12:-}${ORVEK_SIGN_PASSWORD_FILE:-}" ]; then
    signing=1
    find "$folder" -type f \( -name '*.exe' -o -name '*.dll' \) -print0 | xargs -0 "$here/sign.sh"
else
    signing=""
    echo "Unsigned: ORVEK_SIGN_PKCS12 and ORVEK_SIGN_PASSWORD_FILE are not set." >&2
fi
find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

# The installer, from that folder rather than from a new install of the tree.
finalize=""
[ -n "$signing" ] && finalize="!uninstfinalize '\"$here/sign.sh\" \"%1\"'"
(cd "$build" && cpack -G NSIS --config "$config" -B "$work/nsis" -D CPACK_INSTALL_CMAKE_PROJECTS= \
    -D "CPACK_INSTALLED_DIRECTORIES=$folder;/" -D "CPACK_ORVEK_NSIS_UNINSTFINALIZE=$finalize") \
    >"$work/nsis.log" 2>&1 || { cat "$work/nsis.log" >&2; exit 1; }
cp "$work/nsis/$name.exe" "$out/$name.exe"
"$here/sign.sh" "$out/$name.exe"

"$here/msi.sh" "$folder" "$version" "$arch" "$out/$name.msi" "$icon" "$executable"
"$here/sign.sh" "$out/$name.msi"

# The zip: the same folder and a LEEME.txt (UTF-8 with its mark and CRLF, for
# Notepad), members sorted, no extra fields, times from SOURCE_DATE_EPOCH.
mkdir -p "$work/zip"
cp -al "$folder" "$work/zip/$name"
{ printf '\357\273\277'; sed -e "s/@VERSION@/$version/" -e "s/@ZIP@/$name.zip/" -e 's/$/\r/' "$here/LEEME.txt.in"; } \
    >"$work/zip/$name/LEEME.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$work/zip/$name/LEEME.txt"
rm -f "$out/$name.zip"
(cd "$work/zip" && find "$name" -type f | LC_ALL=C sort | zip -q -X -D -9 "$out/$name.zip" -@)

(cd "$out" && sha256sum "$name.exe" "$name.msi" "$name.zip" >SHA256SUMS)
