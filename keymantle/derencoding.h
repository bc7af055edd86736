#ifndef KEYMANTLE_DERENCODING_H
#define KEYMANTLE_DERENCODING_H

#include <openssl/asn1.h>

#include "secretbytes.h"

namespace keymantle {

// Rewrites one BER element in DER form: definite lengths, minimal length
// octets, constructed strings joined. SET OF members keep their order, since
// some writers' attribute sets are unsorted and must stay byte for byte.
// Fails unless the buffer holds exactly one well-formed element.
bool normalizeToDer(const unsigned char *data, std::size_t size, SecretBytes &out);

// Whether the buffer holds exactly one element, already DER.
bool isDerElement(const unsigned char *data, std::size_t size);
// The full encoding kept by an ANY holding a constructed or non-universal
// value, or the DER of a primitive one, normalised.
bool anyToDer(const ASN1_TYPE *value, SecretBytes &out);

// An ANY holding exactly these encoded bytes.
ASN1_TYPE *anyFromDer(const SecretBytes &der);

} // namespace keymantle

#endif
