#!/usr/bin/env bash
# Cross-builds for Windows (x86-64), makes the installer, and runs the Windows
# tests under Wine on a virtual display: the library's suite, the window
# tests, the linked .exe's checks, and the installed program used end to end.
# Arguments go to ctest (-R app_endtoend runs one test). Every warning stops
# the build; JOBS sets how many jobs build and test at once (all cores when
# unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${ORVEK_WINDOWS_BUILD_DIR:-$root/build-windows}
export ORVEK_WINDOWS_BUILD_DIR=$dir JOBS=${JOBS:-$(nproc)}
"$root/scripts/build-windows.sh" "$dir/download" -DORVEK_WERROR=ON >/dev/null
toolchain=$("$root/scripts/setup-windows.sh" x86_64 | tail -1)

windows_path() { echo "Z:${1//\//\\}"; }
# The test programs find Qt, OpenSSL and the C++ runtime in the tool chain;
# the installed program must do without (its test clears these).
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH="$(windows_path "$toolchain/qt/bin");$(windows_path "$toolchain/openssl/bin");$(windows_path "$toolchain/mingw-runtime")"
export QT_PLUGIN_PATH=$toolchain/qt/plugins OPENSSL_MODULES=$toolchain/openssl/lib/ossl-modules

# Wine needs a display even for programs that show no window, and its desktop
# process keeps the display it started with: start the prefix inside it too.
run_on_display() {
    wineboot --init >/dev/null 2>&1 || true
    ctest --output-on-failure --parallel "$JOBS" "$@"
    local status=$?
    wineserver -k 2>/dev/null || true
    return $status
}
cd "$dir"
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "$(declare -f run_on_display); run_on_display \"\$@\"" run "$@" 2>&1 \
    | grep -v -e 'wine32' -e 'multiarch' -e 'dpkg --add-architecture' -e 'apt-get install wine32'
exit "${PIPESTATUS[0]}"
