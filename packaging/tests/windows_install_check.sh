#!/usr/bin/env bash
# Cross-configures packaging/ for 32-bit Windows, builds a stand-in program with
# MinGW and installs it: the folder must hold the program, OpenSSL's DLLs, the
# legacy module in ossl-modules/, and windeployqt must have run on the installed
# program. Without the legacy module, configuring must stop.
# Usage: windows_install_check.sh CMAKE CPACK PACKAGING_DIR SCRATCH_DIR
set -euo pipefail
cmake=$1 cpack=$2 packaging=$3 scratch=$4
for tool in i686-w64-mingw32-gcc i686-w64-mingw32-windres; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

rm -rf "$scratch"
mkdir -p "$scratch"
openssl="$scratch/openssl"
qtbin="$scratch/qt/bin"
mkdir -p "$openssl/include/openssl" "$openssl/bin" "$openssl/lib/ossl-modules" "$qtbin"
for f in bin/libcrypto-3.dll bin/libssl-3.dll lib/ossl-modules/legacy.dll; do
    echo "$f" >"$openssl/$f"
done
# The stand-in for windeployqt records its arguments and insists on being run on
# an installed executable and on a --dir folder that exists.
cat >"$qtbin/windeployqt" <<'STUB'
#!/bin/sh
printf '%s\n' "$@" >"$(dirname "$0")/windeployqt.args"
for last; do :; done
[ -f "$last" ] || { echo "windeployqt: no executable at $last" >&2; exit 1; }
STUB
chmod +x "$qtbin/windeployqt"

configure() {
    "$cmake" -S "$packaging/tests/windows-project" -B "$scratch/build" \
        -DCMAKE_TOOLCHAIN_FILE="$packaging/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
        -DORVEK_PACKAGING_DIR="$packaging" -DSTUB_QT_BIN_DIR="$qtbin" \
        -DOPENSSL_INCLUDE_DIR="$openssl/include" "$@"
}

fail() { echo "FAIL: $*"; exit 1; }

configure >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; fail "configure"; }
"$cmake" --build "$scratch/build" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }
DESTDIR="$scratch/stage" "$cmake" --install "$scratch/build" --prefix /orvek >"$scratch/install.log" 2>&1 \
    || { cat "$scratch/install.log"; fail "install"; }

folder="$scratch/stage/orvek"
exe="$folder/Cambiar_password_P12_AC_ORVEK.exe"
file "$exe" | grep -q 'PE32 executable (GUI) Intel 80386' || fail "not a 32-bit Windows GUI program: $(file "$exe")"
for f in libcrypto-3.dll libssl-3.dll; do
    cmp -s "$openssl/bin/$f" "$folder/$f" || fail "$f is not beside the program"
done
cmp -s "$openssl/lib/ossl-modules/legacy.dll" "$folder/ossl-modules/legacy.dll" \
    || fail "ossl-modules/legacy.dll is not beside the program"
args=$(cat "$qtbin/windeployqt.args") || fail "windeployqt did not run"
for expected in --release --compiler-runtime --dir "$folder" "$exe"; do
    grep -qxF -- "$expected" <<<"$args" || fail "windeployqt was not given $expected: $args"
done
installed=$(cd "$folder" && find . -type f | sort)
echo "installed:" $installed

# The zip that the Windows steps hand out holds the same folder.
rm "$qtbin/windeployqt.args"
(cd "$scratch/build" && "$cpack" -G ZIP >"$scratch/cpack.log" 2>&1) \
    || { cat "$scratch/cpack.log"; fail "cpack -G ZIP"; }
[ -f "$qtbin/windeployqt.args" ] || fail "windeployqt did not run for the zip"
zips=("$scratch"/build/*.zip)
"$cmake" -E tar tf "${zips[0]}" | grep -v '/$' | sed 's|^[^/]*/|./|' | sort >"$scratch/zipped"
diff <(echo "$installed") "$scratch/zipped" || fail "the zip differs from the installed folder"

rm "$openssl/lib/ossl-modules/legacy.dll"
rm -rf "$scratch/build"
if configure >"$scratch/configure-no-legacy.log" 2>&1; then
    fail "configuring without the legacy module succeeded"
fi
grep -q 'ORVEK_OPENSSL_LEGACY_MODULE not found' "$scratch/configure-no-legacy.log" \
    || { cat "$scratch/configure-no-legacy.log"; fail "no clear message about the legacy module"; }
echo "PASS"
