#!/usr/bin/env bash
# Prints the time every file of a download carries: SOURCE_DATE_EPOCH when
# set, else the time of the commit checked out, so that two builds of one
# commit give the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
elif ! git -C "$root" log -1 --format=%ct 2>/dev/null; then
    echo "Not a git checkout: set SOURCE_DATE_EPOCH to the commit's time" >&2
    exit 2
fi
