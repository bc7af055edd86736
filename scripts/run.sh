#!/usr/bin/env bash
# Installs what the program needs (and nothing for the tests), builds the
# program alone in build/ and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --program
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DORVEK_WERROR=OFF -DORVEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" --parallel "${JOBS:-$(nproc)}" --target Cambiar_password_P12_AC_ORVEK
exec "$root/build/src/Cambiar_password_P12_AC_ORVEK" "$@"
