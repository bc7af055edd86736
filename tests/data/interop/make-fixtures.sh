#!/usr/bin/env bash
# Rebuilds the interoperability fixtures in this folder from a fresh certificate
# chain. Run by hand only when the fixtures must change; the tests never run it.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export LANG=C.UTF-8
export P12_PASSWORD='Orvek-2026'
holder='ELENA PRUEBA NÚÑEZ - 12345678Z'

cat > chain.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[holder]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment
extendedKeyUsage = clientAuth,emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
for k in root intermediate holder; do
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $k.key 2>/dev/null
done
openssl req -new -x509 -utf8 -config chain.cnf -extensions root -key root.key -set_serial 1 -days 7300 \
    -subj '/C=ES/O=ORVEK/CN=AC ORVEK Raíz' -out root.pem
openssl req -new -utf8 -config chain.cnf -key intermediate.key -subj '/C=ES/O=ORVEK/CN=AC ORVEK Usuarios' \
    -out intermediate.csr
openssl x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -set_serial 2 -days 7000 \
    -extfile chain.cnf -extensions intermediate -out intermediate.pem
openssl req -new -utf8 -config chain.cnf -key holder.key \
    -subj "/C=ES/O=ORVEK/serialNumber=IDCES-12345678Z/CN=$holder" -out holder.csr
openssl x509 -req -in holder.csr -CA intermediate.pem -CAkey intermediate.key -set_serial 3 -days 3650 \
    -extfile chain.cnf -extensions holder -out holder.pem
cat intermediate.pem root.pem > cas.pem
cat holder.pem cas.pem > fullchain.pem

# OpenSSL 3.0 CLI.
with_openssl() {
    local name=$1; shift
    openssl pkcs12 -export -inkey holder.key -in holder.pem -certfile cas.pem -name "$holder" \
        -caname 'AC ORVEK Usuarios' -caname 'AC ORVEK Raíz' -passout env:P12_PASSWORD "$@" -out "$out/$name"
}
with_openssl openssl-default.p12 -iter 1000
with_openssl openssl-legacy.p12 -legacy -iter 1000
with_openssl openssl-aes128key-3descert-sha512.p12 -keypbe AES-128-CBC -certpbe PBE-SHA1-3DES -macalg sha512 -iter 1000
with_openssl openssl-descert.p12 -descert -iter 1000
with_openssl openssl-iter1-sha1.p12 -iter 1 -macalg sha1
with_openssl openssl-maconly.p12 -keypbe NONE -certpbe NONE -iter 1000
P12_PASSWORD='contraseñaÑé1!' with_openssl openssl-utf8-password.p12 -iter 1000
P12_PASSWORD='' with_openssl openssl-empty-password.p12 -iter 1000

# Java 17 keytool: the holder's entry imported with its chain, both CAs as trusted
# entries, a secret key and a key pair of its own.
with_keytool() {
    local name=$1; shift
    local store="$out/$name"
    local opts=(-J-Dkeystore.pkcs12.certPbeIterationCount=1000 -J-Dkeystore.pkcs12.keyPbeIterationCount=1000
                -J-Dkeystore.pkcs12.macIterationCount=1000 "$@")
    rm -f "$store"
    keytool "${opts[@]}" -importkeystore -noprompt -srckeystore "$out/openssl-default.p12" -srcstoretype PKCS12 \
        -srcstorepass:env P12_PASSWORD -srcalias "$holder" -destalias 'elena prueba' \
        -destkeystore "$store" -deststoretype PKCS12 -deststorepass:env P12_PASSWORD
    keytool "${opts[@]}" -importcert -noprompt -alias 'ac orvek raiz' -file root.pem \
        -keystore "$store" -storepass:env P12_PASSWORD
    keytool "${opts[@]}" -importcert -noprompt -alias 'ac orvek usuarios' -file intermediate.pem \
        -keystore "$store" -storepass:env P12_PASSWORD
    keytool "${opts[@]}" -genseckey -alias 'clave de sesion' -keyalg AES -keysize 256 \
        -keystore "$store" -storepass:env P12_PASSWORD
    keytool "${opts[@]}" -genkeypair -alias 'firma servidor' -keyalg RSA -keysize 2048 -validity 3650 \
        -dname 'CN=servidor.orvek.example, O=ORVEK, C=ES' -keystore "$store" -storepass:env P12_PASSWORD
}
with_keytool keytool-store.p12
with_keytool keytool-legacy.p12 -J-Dkeystore.pkcs12.legacy
with_keytool keytool-nomac.p12 -J-Dkeystore.pkcs12.macAlgorithm=NONE -J-Dkeystore.pkcs12.certProtectionAlgorithm=NONE

# GnuTLS certtool (its iteration count is fixed).
printf 'password = "%s"\n' "$P12_PASSWORD" > certtool.tmpl
with_certtool() {
    local name=$1; shift
    certtool --to-p12 --load-privkey holder.key --load-certificate fullchain.pem --p12-name "$holder" \
        --template certtool.tmpl --outder --outfile "$out/$name" "$@"
}
with_certtool certtool-default.p12
with_certtool certtool-3des.p12 --pkcs-cipher 3des-pkcs12
printf 'password = "%s"\n' 'contraseñaÑé1!' > certtool.tmpl
with_certtool certtool-utf8-password.p12

# NSS pk12util from a database the holder's file was imported into (its iteration
# count is fixed).
mkdir nssdb
printf '%s\n' "$P12_PASSWORD" > nss.pass
certutil -N -d sql:nssdb --empty-password
pk12util -i "$out/openssl-default.p12" -d sql:nssdb -w nss.pass
with_pk12util() {
    local name=$1; shift
    pk12util -o "$out/$name" -n "$holder" -d sql:nssdb -w nss.pass "$@"
}
with_pk12util nss-default.p12
with_pk12util nss-pbes1.p12 -c 'PKCS #12 V2 PBE With SHA-1 And 3KEY Triple DES-CBC' \
    -C 'PKCS #12 V2 PBE With SHA-1 And 40 Bit RC2 CBC' -M SHA-1
with_pk12util nss-aes128-clearcerts-sha512.p12 -c AES-128-CBC -C NONE -M SHA-512
printf '%s\n' 'contraseñaÑé1!' > nss.pass
with_pk12util nss-utf8-password.p12
chmod 644 "$out"/*.p12
