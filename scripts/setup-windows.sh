#!/usr/bin/env bash
# Makes the Windows tool chain once per machine: MinGW-w64, Wine, NSIS, wixl
# and osslsigncode from Debian's archive, then OpenSSL 3 and qtbase 5
# cross-built from Debian's own source packages into a cache folder outside
# the work tree.
#
#   scripts/setup-windows.sh [x86_64|i686]
#
# Prints the folder of the tool chain (OpenSSL in openssl/, Qt in qt/) on its
# last line. The folder is named after the two source versions, so a new
# version is built beside the old one and a finished one is never rebuilt.
# JOBS sets how many compile jobs run at once (all cores when unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-x86_64}
case $arch in
    x86_64) openssl_target=mingw64 openssl_options=() ;;
    # binutils cannot assemble the legacy module's 32-bit DES code for
    # Windows (GOT relocations), so 32-bit OpenSSL is built from C alone.
    i686) openssl_target=mingw openssl_options=(no-asm) ;;
    *) echo "Unknown architecture '$arch' (x86_64 or i686)" >&2; exit 2 ;;
esac
triplet=$arch-w64-mingw32
cache=${ORVEK_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvek-windows}
jobs=${JOBS:-$(nproc)}

sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo

packages=(
    dpkg-dev make perl python3
    "g++-mingw-w64-${arch//_/-}-posix" "gcc-mingw-w64-${arch//_/-}-posix"
    "binutils-mingw-w64-${arch//_/-}"
    wine wine64 nsis xvfb xauth zip unzip qttranslations5-l10n
    wixl msitools faketime osslsigncode
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# apt-get source needs deb-src lines for the archive and suites already in use.
src_list=/etc/apt/sources.list.d/orvek-deb-src.sources
need_update=""
if ! apt-get indextargets 2>/dev/null | grep -q '^Identifier: Sources$'; then
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] && [ "$f" != "$src_list" ] || continue
        sed -e 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" >>"$tmp"
        echo >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >/etc/apt/sources.list.d/orvek-deb-src.list.tmp
        $sudo mv /etc/apt/sources.list.d/orvek-deb-src.list.tmp /etc/apt/sources.list.d/orvek-deb-src.list
    fi
    $sudo install -m 644 "$tmp" "$src_list"
    rm -f "$tmp"
    need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ -n "$need_update" ]; then
    $sudo apt-get update -q >/dev/null
fi
if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# Sources are kept in the cache, so a machine downloads each version once; a
# security update whose source is missing from the mirror falls back to the
# release's own suite. Prints the .dsc of the version fetched.
sources=$cache/sources
download_source() {
    local package=$1 spec uris dsc name missing
    mkdir -p "$sources"
    for spec in "$package" "$package/bookworm"; do
        uris=$(apt-get source --print-uris -q "$spec" 2>/dev/null | grep "^'") || continue
        dsc=$(awk '$2 ~ /\.dsc$/ {print $2}' <<<"$uris")
        missing=""
        for name in $(awk '{print $2}' <<<"$uris"); do
            [ -f "$sources/$name" ] || missing=1
        done
        if [ -z "$missing" ] ||
            (cd "$sources" && apt-get source --download-only -q "$spec" >/dev/null 2>&1); then
            echo "$sources/$dsc"
            return
        fi
    done
}
dsc_version() {
    local name=${1##*/}
    name=${name#*_}
    echo "${name%.dsc}"
}

openssl_dsc=$(download_source openssl)
qt_dsc=$(download_source qtbase-opensource-src)
[ -n "$openssl_dsc" ] && [ -n "$qt_dsc" ] || {
    echo "apt-get could not fetch the source of openssl or qtbase-opensource-src" >&2; exit 1; }
openssl_version=$(dsc_version "$openssl_dsc")
qt_version=$(dsc_version "$qt_dsc")
prefix=$cache/$arch-openssl-$openssl_version-qtbase-$qt_version

# The licences of the libraries the Windows program carries with it, to ship
# beside them (Qt's LGPL asks for its text and the GPL it builds on).
write_licenses() {
    local dir=$prefix/licenses
    [ -f "$dir/complete" ] && return
    mkdir -p "$dir"
    tar -xOf "$sources/openssl_${openssl_version%-*}.orig.tar.gz" --wildcards '*/LICENSE.txt' >"$dir/OpenSSL.txt"
    local qt_orig=("$sources"/qtbase-opensource-src_"${qt_version%-*}".orig.tar.*)
    tar -xOf "${qt_orig[0]}" --wildcards '*/LICENSE.LGPL3' >"$dir/Qt-LGPL-3.txt"
    tar -xOf "${qt_orig[0]}" --wildcards '*/LICENSE.GPL3' >"$dir/Qt-GPL-3.txt"
    cp "/usr/share/doc/mingw-w64-${arch//_/-}-dev/copyright" "$dir/MinGW-w64-runtime.txt"
    cp /usr/share/doc/gcc-mingw-w64-base/copyright "$dir/GCC-runtime.txt"
    touch "$dir/complete"
}
if [ -f "$prefix/complete" ]; then
    write_licenses
    echo "$prefix"
    exit 0
fi

echo "Building the Windows ($arch) tool chain in $prefix; this is done once." >&2
logs=$prefix/logs
mkdir -p "$logs"
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-windows-XXXXXX")
trap 'rm -rf "$work"' EXIT
failed() {
    echo "Building $1 failed; the logs are in $logs" >&2
    tail -n 40 "$logs/$1"-*.log >&2
    exit 1
}

# Qt and OpenSSL call the plain tool names; the posix thread model is the one
# with std::thread.
mkdir -p "$work/bin"
for tool in gcc g++; do
    ln -s "$(command -v "$triplet-$tool-posix")" "$work/bin/$triplet-$tool"
done
export PATH=$work/bin:$PATH

# Each part is marked when it is whole, so an interrupted run redoes only
# the part it was in.
if [ ! -f "$prefix/openssl/built" ]; then
rm -rf "$prefix/openssl"
dpkg-source --no-check -x "$openssl_dsc" "$work/openssl" >/dev/null
(
    cd "$work/openssl"
    ./Configure "$openssl_target" shared no-tests "${openssl_options[@]}" --cross-compile-prefix="$triplet-" \
        --prefix="$prefix/openssl" --libdir=lib >"$logs/openssl-configure.log" &&
    make -j"$jobs" >"$logs/openssl-build.log" 2>&1 &&
    make install_sw >"$logs/openssl-install.log" &&
    # Only MSVC builds install it; the program exports OPENSSL_Applink with it.
    cp ms/applink.c "$prefix/openssl/include/openssl/"
) || failed openssl
touch "$prefix/openssl/built"
fi

if [ ! -f "$prefix/qt/built" ]; then
rm -rf "$prefix/qt"
dpkg-source --no-check -x "$qt_dsc" "$work/qtbase" >/dev/null
qt_src=$work/qtbase
mkdir -p "$work/qt-build"
(
    cd "$work/qt-build"
    # Debian's source lacks the bundled wintab.h that tablet events need.
    MAKEFLAGS=-j$jobs "$qt_src/configure" -xplatform win32-g++ -device-option CROSS_COMPILE="$triplet-" \
        -prefix "$prefix/qt" -opensource -confirm-license -release -shared \
        -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-openssl \
        -no-feature-tabletevent -no-feature-network -no-feature-sql -no-feature-xml -no-feature-concurrent \
        -qt-zlib -qt-libpng -no-libjpeg -qt-pcre -qt-harfbuzz -qt-freetype \
        >"$logs/qt-configure.log" 2>&1 &&
    make -j"$jobs" >"$logs/qt-build.log" 2>&1 &&
    make install >"$logs/qt-install.log" 2>&1
) || failed qt
touch "$prefix/qt/built"
fi

# The MinGW runtime DLLs the programs need beside them.
runtime=$prefix/mingw-runtime
mkdir -p "$runtime"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libwinpthread-1.dll; do
    found=$("$triplet-g++-posix" -print-file-name="$dll")
    [ -f "$found" ] && cp "$found" "$runtime/"
done
for dll in libwinpthread-1.dll; do
    [ -f "$runtime/$dll" ] || cp "/usr/$triplet/lib/$dll" "$runtime/"
done
write_licenses
printf 'openssl %s\nqtbase %s\n' "$openssl_version" "$qt_version" >"$prefix/complete"
echo "$prefix"
