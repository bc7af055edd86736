#ifndef TESTS_SUPPORT_P12FIXTURES_H
#define TESTS_SUPPORT_P12FIXTURES_H

#include "support/ossl.h"

#include <QByteArray>
#include <QList>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

// Keys, certificates and PKCS#12 files made at test time with OpenSSL's own
// functions, never with the library under test.
namespace p12fixtures {

using Key = testsupport::KeyPtr;
using Certificate = testsupport::CertificatePtr;

// "EC" (P-256) or "RSA" (2,048 bits); empty on failure. A null context is
// OpenSSL's default one, here and below.
Key generateKey(const char *type, OSSL_LIB_CTX *context = nullptr);

// A v3 certificate for a year, for `subject` ("O=...,CN=..."), signed with
// SHA-256 by `issuerKey`: by `issuer`, or self-signed when that is null.
Certificate issueCertificate(const char *subject, EVP_PKEY *subjectKey, const X509 *issuer, EVP_PKEY *issuerKey,
                             long serial, OSSL_LIB_CTX *context = nullptr);

struct Protection {
    int keyCipher = NID_aes_256_cbc;  // a PBES2 cipher or a PKCS#12 PBE
    int certCipher = NID_aes_256_cbc;
    int iterations = 2048;            // of each encryption
    int macIterations = 2048;         // negative: no MAC
    const char *macDigest = nullptr;  // null: OpenSSL's default
};

// DER of a PKCS#12 file with the key and its certificate under
// `friendlyName`, and `chain` beside them; empty on failure.
QByteArray makePkcs12(const char *password, const char *friendlyName, EVP_PKEY *key, X509 *certificate,
                      STACK_OF(X509) *chain, const Protection &protection, OSSL_LIB_CTX *context = nullptr);

// One encrypted part of a file: a PBES2 cipher or a PKCS#12 PBE, its count,
// and the password it is under when not the file's.
struct Part {
    int cipher = NID_aes_256_cbc;
    int iterations = 2048;
    const char *password = nullptr;
};

// DER of a PKCS#12 file without a MAC: one shrouded copy of `key` per part of
// `keys` ("clave 1", "clave 2", ... in that order) in a plain safe, then the
// certificate in a safe encrypted as `certificates` says; empty on failure.
QByteArray makePkcs12WithoutMac(const char *password, EVP_PKEY *key, X509 *certificate, const QList<Part> &keys,
                                const Part &certificates, OSSL_LIB_CTX *context = nullptr);

} // namespace p12fixtures

#endif
