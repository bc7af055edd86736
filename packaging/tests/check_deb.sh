#!/usr/bin/env bash
# Packages the build tree with CPack's Debian generator and checks the
# package's control fields and its exact file list. Depends must come from
# dpkg-shlibdeps: the libraries the program links appear, with versions, and
# nothing for building; Qt's translations are named too, since no library
# pulls them in. A test never builds (others run the program meanwhile), and
# cpack's own install step first builds what is stale: the tree is installed
# here, stripped as cpack strips it, and cpack packages that folder.
# Usage: check_deb.sh CMAKE CPACK BUILD_DIR OUT_DIR PACKAGE VERSION APP_ID EXECUTABLE ICON_SIZE...
set -euo pipefail
cmake=$1 cpack=$2 build=$3 out=$4 package=$5 version=$6 id=$7 exe=$8
shift 8
for tool in dpkg-deb dpkg-shlibdeps lintian; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$out"
mkdir -p "$out"
DESTDIR="$out/stage" "$cmake" --install "$build" --prefix /usr --strip >"$out/install.log" 2>&1 \
    || { cat "$out/install.log"; fail "install"; }
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_INSTALL_CMAKE_PROJECTS= \
    -D "CPACK_INSTALLED_DIRECTORIES=$out/stage;/" >"$out/cpack.log" 2>&1 \
    || { cat "$out/cpack.log"; fail "cpack"; }
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $out"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libqt5core5a libqt5gui5 libqt5widgets5 libssl3; do
    sed 's/, /\n/g' <<<"$depends" | awk -v want="$lib (>= " 'index($0, want) == 1 { found = 1 } END { exit !found }' \
        || fail "$lib (>= version) missing from Depends"
done
sed 's/, /\n/g' <<<"$depends" | grep -qx 'qttranslations5-l10n' || fail "qttranslations5-l10n missing from Depends"
if grep -qE -- '-dev\b' <<<"$depends"; then fail "a development package in Depends"; fi

expected=$(
    printf '%s\n' "-rwxr-xr-x root/root ./usr/bin/$exe" \
        "-rw-r--r-- root/root ./usr/share/applications/$id.desktop" \
        "-rw-r--r-- root/root ./usr/share/metainfo/$id.metainfo.xml" \
        "-rw-r--r-- root/root ./usr/share/doc/$package/copyright" \
        "-rw-r--r-- root/root ./usr/share/doc/$package/changelog.gz"
    for size in "$@"; do
        echo "-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
    done | sort)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }')
echo "$actual"
diff <(sort <<<"$expected") <(sort <<<"$actual") || fail "file list differs (< expected, > packaged)"

dpkg-deb -x "$deb" "$out/root"
file "$out/root/usr/bin/$exe" | grep -q ', stripped' || fail "the packaged program is not stripped"
if readelf -d "$out/root/usr/bin/$exe" | grep -E 'R(UN)?PATH'; then fail "the packaged program keeps a library path"; fi
gzip -t "$out/root/usr/share/doc/$package/changelog.gz" || fail "changelog.gz is not gzip"

# Errors only: a warning (no manual page for a desktop program) is a choice.
lintian --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1 || true
cat "$out/lintian.log"
if grep -q '^E: ' "$out/lintian.log"; then fail "lintian reports errors"; fi
echo "PASS"
