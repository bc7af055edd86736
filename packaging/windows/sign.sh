#!/usr/bin/env bash
# Signs Windows files in place with Authenticode, SHA-256, when
# ORVEK_SIGN_PKCS12 names the key and certificate (a .p12) and
# ORVEK_SIGN_PASSWORD_FILE the file holding its password, which osslsigncode
# reads itself (it is never on a command line). ORVEK_SIGN_TIMESTAMP_URL, when
# set, names the time-stamping server that countersigns.
#   sign.sh FILE...      (.exe, .dll, .msi)
# Does nothing when neither variable is set; one alone is an error.
set -euo pipefail
if [ -z "${ORVEK_SIGN_PKCS12:-}" ] && [ -z "${ORVEK_SIGN_PASSWORD_FILE:-}" ]; then
    exit 0
fi
if [ -z "${ORVEK_SIGN_PKCS12:-}" ] || [ -z "${ORVEK_SIGN_PASSWORD_FILE:-}" ]; then
    echo "sign.sh: set both ORVEK_SIGN_PKCS12 and ORVEK_SIGN_PASSWORD_FILE, or neither" >&2
    exit 2
fi
options=(-pkcs12 "$ORVEK_SIGN_PKCS12" -readpass "$ORVEK_SIGN_PASSWORD_FILE" -h sha256
    -n "Cambiar contraseña de archivo P12, AC ORVEK")
[ -n "${ORVEK_SIGN_TIMESTAMP_URL:-}" ] && options+=(-ts "$ORVEK_SIGN_TIMESTAMP_URL")
for file in "$@"; do
    if ! log=$(osslsigncode sign "${options[@]}" -in "$file" -out "$file.signed" 2>&1); then
        rm -f "$file.signed"
        echo "sign.sh: signing $file failed: $log" >&2
        exit 1
    fi
    mv "$file.signed" "$file"
done
