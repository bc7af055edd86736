#!/usr/bin/env bash
# Makes what a Windows user downloads: scripts/build-windows.sh OUTDIR [extra
# cmake arguments] builds the Windows (x86-64) tool chain when it is missing
# (once per machine, scripts/setup-windows.sh), then the program, and leaves
# the installer .exe and the portable .zip in OUTDIR. The build itself stays
# in build-windows/. ORVEK_WINDOWS_ARCH=i686 makes the 32-bit program instead
# (in its own build folder, ORVEK_WINDOWS_BUILD_DIR). JOBS sets how many
# compile jobs run at once (all cores when unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [cmake arguments]" >&2; exit 2; }
out=$1; shift
dir=${ORVEK_WINDOWS_BUILD_DIR:-$root/build-windows}
arch=${ORVEK_WINDOWS_ARCH:-x86_64}
toolchain=$("$root/scripts/setup-windows.sh" "$arch" | tail -1)

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/packaging/mingw-w64.cmake" \
    -DORVEK_WINDOWS_ARCH="$arch" -DORVEK_WINDOWS_TOOLCHAIN="$toolchain" -DORVEK_WERROR=OFF "$@" >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G "NSIS;ZIP" -B "$dir/packages" >/dev/null)
mkdir -p "$out"
cp "$dir"/packages/*.exe "$dir"/packages/*.zip "$out/"
ls "$out"
