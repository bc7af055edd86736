#!/usr/bin/env bash
# Makes what a Windows user downloads: scripts/build-windows.sh OUTDIR [extra
# cmake arguments] builds the Windows (x86-64) tool chain when it is missing
# (once per machine, scripts/setup-windows.sh), then the program, and leaves
# in OUTDIR the installer .exe, the .msi, the portable .zip and SHA256SUMS
# (packaging/windows/downloads.sh). They are signed when ORVEK_SIGN_PKCS12 and
# ORVEK_SIGN_PASSWORD_FILE are set (README, "How a release is signed"), and
# the same commit gives the same bytes: SOURCE_DATE_EPOCH defaults to the
# commit's time. The build itself stays in build-windows/.
# ORVEK_WINDOWS_ARCH=i686 makes the 32-bit program instead (in its own build
# folder, ORVEK_WINDOWS_BUILD_DIR). JOBS sets how many compile jobs run at
# once (all cores when unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [cmake arguments]" >&2; exit 2; }
out=$1; shift
dir=${ORVEK_WINDOWS_BUILD_DIR:-$root/build-windows}
arch=${ORVEK_WINDOWS_ARCH:-x86_64}
toolchain=$("$root/scripts/setup-windows.sh" "$arch" | tail -1)
SOURCE_DATE_EPOCH=$("$root/scripts/source-date-epoch.sh")
export SOURCE_DATE_EPOCH

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/packaging/mingw-w64.cmake" \
    -DORVEK_WINDOWS_ARCH="$arch" -DORVEK_WINDOWS_TOOLCHAIN="$toolchain" -DORVEK_WERROR=OFF "$@" >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}"
"$root/packaging/windows/downloads.sh" "$dir" "$out"
ls -l "$out"
