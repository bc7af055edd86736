#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: once in a normal build,
# once under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer,
# and once cross-built for Windows and run under Wine (the Windows tool chain
# is built the first time, once per machine); then it builds the commit twice
# and compares the downloads (scripts/check-reproducible.sh). Every warning
# stops the build.
# JOBS=2 ./scripts/test.sh runs two jobs at a time in each build and test run
# (all cores when unset).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
export JOBS=${JOBS:-$(nproc)}

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_WERROR=ON -DORVEK_BUILD_TESTS=ON
(cd "$root/build" && ctest --output-on-failure --parallel "$JOBS")

"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DORVEK_SANITIZE=ON \
    -DORVEK_WERROR=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure --parallel "$JOBS")

"$root/scripts/test-windows.sh"
"$root/scripts/check-reproducible.sh"
