#ifndef KEYMANTLE_SCHEMEFIELDS_P_H
#define KEYMANTLE_SCHEMEFIELDS_P_H

#include <QByteArray>

#include <openssl/x509.h>

#include "opensslptr_p.h"
#include "secretbytes_p.h"
#include "status_p.h"

namespace keymantle {

// Fields the encryption and MAC schemes read and write alike.

using Pbkdf2ParamPtr = OpenSslPtr<PBKDF2PARAM, PBKDF2PARAM_free>;

QByteArray octets(const ASN1_STRING *string);

// Iteration count within (0, kMaxIterations], else the status to report.
Status checkIterations(int64_t count, long &iterations);
Status checkIterations(const ASN1_INTEGER *value, long &iterations);

// The identifier in DER, however it was encoded in the file.
bool encodeAlgorithm(const X509_ALGOR *algorithm, SecretBytes &der);
X509AlgorPtr decodeAlgorithm(const SecretBytes &der);

// PBKDF2-params (RFC 8018) with an explicit salt.
Status readPbkdf2Parameters(const ASN1_TYPE *parameters, Pbkdf2ParamPtr &out, QByteArray &salt);
// The PRF's digest, HMAC-SHA1 when the parameters leave it out.
Status pbkdf2PrfDigest(const PBKDF2PARAM &parameters, SharedDigest &digest);

} // namespace keymantle

#endif
