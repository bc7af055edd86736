#!/usr/bin/env bash
# Makes the Debian package: scripts/build-deb.sh OUTDIR [extra cmake
# arguments] builds the program alone (no tests) in build-deb/
# (ORVEK_DEB_BUILD_DIR) and leaves the .deb in OUTDIR. The same commit gives
# the same bytes: file times from SOURCE_DATE_EPOCH (the commit's time when
# unset), no source or build folder in the program. JOBS sets how many
# compile jobs run at once (all cores when unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 OUTDIR [cmake arguments]" >&2; exit 2; }
out=$1; shift
dir=${ORVEK_DEB_BUILD_DIR:-$root/build-deb}
SOURCE_DATE_EPOCH=$("$root/scripts/source-date-epoch.sh")
export SOURCE_DATE_EPOCH
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
paths="-ffile-prefix-map=$root=. -ffile-prefix-map=$dir=build"

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DORVEK_WERROR=OFF -DORVEK_BUILD_TESTS=OFF \
    -DCMAKE_C_FLAGS="$paths" -DCMAKE_CXX_FLAGS="$paths" "$@" >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}"
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$dir/packages" >/dev/null)
mkdir -p "$out"
cp "$dir"/packages/*.deb "$out/"
ls -l "$dir"/packages/*.deb
