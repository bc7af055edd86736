#!/usr/bin/env bash
# The side-by-side driver on a one-iteration file: a wrong password leaves the
# file byte-identical with a sentence that holds no password; the right one
# changes it so that only the new password opens it.
#   driver_smoke.sh ORVEK_BENCH_FILES ORVEK_CHANGE
set -euo pipefail
make_files=$1
change=$2
command -v openssl >/dev/null || { echo "SKIP: openssl is not installed (package openssl)"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$make_files" "$dir" tiny
file=$dir/tiny.p12
cp "$file" "$dir/original.p12"
export ORVEK_OLD=Bench-clave-1 ORVEK_NEW=Smoke-nueva-9

if printf '%s\nWrong-clave-0\n%s\n' "$file" "$ORVEK_NEW" | "$change" >"$dir/error.txt"; then
    echo "a wrong current password was accepted"; exit 1
fi
cmp -s "$file" "$dir/original.p12" || { echo "a failed change altered the file"; exit 1; }
[ -s "$dir/error.txt" ] || { echo "a failed change said nothing"; exit 1; }
if grep -q -e Wrong-clave-0 -e "$ORVEK_NEW" "$dir/error.txt"; then
    echo "the error text holds a password"; exit 1
fi

printf '%s\n%s\n%s\n' "$file" "$ORVEK_OLD" "$ORVEK_NEW" | "$change"
openssl pkcs12 -in "$file" -noout -passin env:ORVEK_NEW \
    || { echo "the new password does not open the file"; exit 1; }
if openssl pkcs12 -in "$file" -noout -passin env:ORVEK_OLD 2>/dev/null; then
    echo "the old password still opens the file"; exit 1
fi
echo "driver smoke run passed"
