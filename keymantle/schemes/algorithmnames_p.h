#ifndef KEYMANTLE_ALGORITHMNAMES_P_H
#define KEYMANTLE_ALGORITHMNAMES_P_H

#include <QString>

#include <openssl/asn1.h>

namespace keymantle {

// A name a user can look up: the registered long name, else the dotted OID.
QString algorithmName(const ASN1_OBJECT *algorithm);

} // namespace keymantle

#endif
