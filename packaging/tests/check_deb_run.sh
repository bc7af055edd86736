#!/usr/bin/env bash
# Unpacks the Debian package into a scratch root and starts the program from it
# on a private X server, until its main window is mapped with its title and with
# the window class that the desktop entry announces.
# Usage: check_deb_run.sh PACKAGE_DIR SCRATCH_DIR APP_ID EXECUTABLE TITLE
set -euo pipefail
packages=$1 scratch=$2 id=$3 exe=$4 title=$5
for tool in dpkg-deb Xvfb xwininfo; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/runtime"
chmod 700 "$scratch/runtime"
debs=("$packages"/*.deb)
[ -f "${debs[0]}" ] || fail "no package in $packages"
dpkg-deb -x "${debs[0]}" "$scratch/root"
program="$scratch/root/usr/bin/$exe"
wm_class=$(sed -n 's/^StartupWMClass=//p' "$scratch/root/usr/share/applications/$id.desktop")

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$scratch/display" 2>"$scratch/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
done
[ -s "$scratch/display" ] || { cat "$scratch/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$(head -n1 "$scratch/display")"

env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$scratch/runtime" "$program" >"$scratch/program.log" 2>&1 &
program_pid=$!
pids=("$program_pid" "${pids[@]}")
expected="\"$title\": (\"$exe\" \"$wm_class\")"
for _ in $(seq 200); do
    kill -0 "$program_pid" 2>/dev/null || { cat "$scratch/program.log"; fail "the program exited"; }
    if xwininfo -root -tree | grep -qF "$expected"; then
        echo "window up: $(xwininfo -root -tree | grep -F "$expected")"
        echo "PASS"
        exit 0
    fi
    sleep 0.1
done
echo "windows on the display:"
xwininfo -root -tree
cat "$scratch/program.log"
fail "no window $expected"
