#!/usr/bin/env bash
# Makes signed downloads from the built tree with a throw-away certificate
# authority and code-signing certificate, and checks with osslsigncode that
# every .exe and .dll in the zip, the installer, the uninstaller it writes
# (installed under Wine) and the MSI carry a valid SHA-256 Authenticode
# signature by that certificate, and that one changed byte breaks it; without
# a key nothing is signed, and half a key is refused.
# Usage: check_signed.sh BUILD_DIR SCRATCH
set -euo pipefail
build=$1 scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/windowsdesktop.sh"
for tool in osslsigncode openssl unzip wixl faketime; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

rm -rf "$scratch"
mkdir -p "$scratch/keys"
keys=$scratch/keys
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$keys/ca.key" -out "$keys/ca.pem" -days 2 \
    -subj "/CN=Prueba CA de firma/O=AC ORVEK pruebas" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$keys/signer.key" -out "$keys/signer.csr" \
    -subj "/CN=Firma de pruebas AC ORVEK/O=AC ORVEK pruebas" 2>/dev/null
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=codeSigning \
    >"$keys/signer.ext"
openssl x509 -req -in "$keys/signer.csr" -CA "$keys/ca.pem" -CAkey "$keys/ca.key" -CAcreateserial \
    -days 2 -extfile "$keys/signer.ext" -out "$keys/signer.pem" 2>/dev/null
printf 'clave de firma ñ 2027\n' >"$keys/password"
openssl pkcs12 -export -inkey "$keys/signer.key" -in "$keys/signer.pem" -certfile "$keys/ca.pem" \
    -passout file:"$keys/password" -out "$keys/signer.p12"

ORVEK_SIGN_PKCS12=$keys/signer.p12 ORVEK_SIGN_PASSWORD_FILE=$keys/password SOURCE_DATE_EPOCH=1700000000 \
    "$here/../../windows/downloads.sh" "$build" "$scratch/out" "$scratch/work" >"$scratch/downloads.log" 2>&1 ||
    { cat "$scratch/downloads.log"; fail "making the signed downloads"; }
if grep -q Unsigned "$scratch/downloads.log"; then fail "the downloads say they are unsigned"; fi

# verify FILE: signed by the throw-away certificate, with SHA-256.
verify() {
    local report
    report=$(osslsigncode verify -CAfile "$keys/ca.pem" -in "$1" 2>&1) ||
        fail "$(basename "$1") is not validly signed: $report"
    grep -q 'Subject: .*CN *= *Firma de pruebas AC ORVEK' <<<"$report" || fail "$(basename "$1") is signed by another: $report"
    grep -qi 'Message digest algorithm *: *SHA256' <<<"$report" || fail "$(basename "$1") is not signed with SHA-256: $report"
}
unzip -q "$scratch/out"/*.zip -d "$scratch/zip"
# The zip's LEEME tells how to check the zip itself.
zip_name=$(basename "$scratch/out"/*.zip)
grep -q "Get-FileHash -Algorithm SHA256 $zip_name" "$scratch/zip"/*/LEEME.txt || fail "LEEME.txt does not check $zip_name"
signed=0
while IFS= read -r -d '' file; do
    verify "$file"
    signed=$((signed + 1))
done < <(find "$scratch/zip" -type f \( -name '*.exe' -o -name '*.dll' \) -print0)
[ "$signed" -gt 0 ] || fail "no program or library in the zip"
echo "signed: the $signed .exe and .dll files in the zip"
for file in "$scratch/out"/*.exe "$scratch/out"/*.msi; do
    verify "$file"
    echo "signed: $(basename "$file")"
done

new_profile "$scratch"
wine "$scratch/out"/*.exe /S >"$scratch/install.log" 2>&1 || fail "the signed installer failed"
wineserver -w
verify "$folder/Desinstalar.exe"
echo "signed: the uninstaller the installer wrote"

# Without a key the downloads are unsigned and say so once; half a key is refused.
env -u ORVEK_SIGN_PKCS12 -u ORVEK_SIGN_PASSWORD_FILE SOURCE_DATE_EPOCH=1700000000 \
    "$here/../../windows/downloads.sh" "$build" "$scratch/unsigned" "$scratch/work-unsigned" \
    >"$scratch/unsigned.log" 2>&1 || { cat "$scratch/unsigned.log"; fail "making unsigned downloads"; }
[ "$(grep -c Unsigned "$scratch/unsigned.log")" -eq 1 ] || fail "unsigned downloads not said once: $(cat "$scratch/unsigned.log")"
for file in "$scratch/unsigned"/*.exe "$scratch/unsigned"/*.msi "$scratch/work-unsigned"/*/*.exe; do
    if osslsigncode verify -CAfile "$keys/ca.pem" -in "$file" >/dev/null 2>&1; then
        fail "$(basename "$file") is signed though no key was given"
    fi
done
for half in "ORVEK_SIGN_PKCS12=$keys/signer.p12" "ORVEK_SIGN_PASSWORD_FILE=$keys/password"; do
    if env -u ORVEK_SIGN_PKCS12 -u ORVEK_SIGN_PASSWORD_FILE "$half" SOURCE_DATE_EPOCH=1700000000 \
        "$here/../../windows/downloads.sh" "$build" "$scratch/half" "$scratch/work-half" >"$scratch/half.log" 2>&1; then
        fail "downloads made with only ${half%%=*} set"
    fi
done
echo "without a key: unsigned, said once; with half a key: refused"

# One byte changed in the middle of each kind of file.
for file in "$scratch/zip"/*/*.exe "$scratch/out"/*.exe "$scratch/out"/*.msi; do
    tampered=$scratch/tampered-$(basename "$file")
    cp "$file" "$tampered"
    middle=$(($(stat -c %s "$tampered") / 2))
    byte=$(od -An -tu1 -j "$middle" -N1 "$tampered" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$tampered" bs=1 seek="$middle" conv=notrunc status=none
    if osslsigncode verify -CAfile "$keys/ca.pem" -in "$tampered" >"$tampered.log" 2>&1; then
        fail "$(basename "$file") with byte $middle changed still verifies"
    fi
    echo "a changed byte breaks the signature: $(basename "$file")"
done
echo "PASS"
