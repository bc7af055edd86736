#ifndef KEYMANTLE_ALGORITHMNAMES_H
#define KEYMANTLE_ALGORITHMNAMES_H

#include <QString>

#include <openssl/asn1.h>

namespace keymantle {

// A name a user can look up: the registered long name, else the dotted OID.
QString algorithmName(const ASN1_OBJECT *algorithm);

// "10.000.001 iteraciones (máximo 10.000.000)"
QString iterationsTooHigh(long long iterations, long long maximum);

// "más de 100.000.000 iteraciones en total"
QString totalIterationsTooHigh(long long maximum);

// Encrypted data in a part that is copied as it is, not re-encrypted.
QString encryptedPartNotReprotected();

// "más de 20.000 partes cifradas"
QString encryptedPartsTooMany(long long maximum);

// Safe contents inside safe contents beyond the limit.
QString nestingTooDeep(int maximum);

// 10000001 as "10.000.001"
QString groupedNumber(long long value);

} // namespace keymantle

#endif
