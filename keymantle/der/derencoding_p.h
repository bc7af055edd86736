#ifndef KEYMANTLE_DERENCODING_P_H
#define KEYMANTLE_DERENCODING_P_H

#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include <QByteArray>

#include <keymantle/private/dercursor_p.h>
#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/secretbytes_p.h>

namespace keymantle {

// Rewrites one BER element in DER form: definite lengths, minimal length
// octets, constructed strings joined. SET OF members keep their order, since
// some writers' attribute sets are unsorted and must stay byte for byte.
// Fails unless the buffer holds exactly one well-formed element, at most
// maxDepth levels deep.
bool normalizeToDer(const unsigned char *data, std::size_t size, SecretBytes &out,
                    std::size_t maxDepth = kMaxAsn1Depth);

// Whether the buffer holds exactly one element, already DER as normalizeToDer
// would leave it.
bool isDerElement(const unsigned char *data, std::size_t size);

// The universal string types, which BER may also send in chunks (X.690 8.21).
bool isUniversalStringType(int tag);

// The identifier and length octets DER gives an element of this length and tag.
std::size_t derHeaderSize(bool constructed, std::size_t length, int tag);

// One TLV header (X.690 8.1.2 and 8.1.3): what follows the identifier and
// length octets, and how many of them there were. length is 0 when indefinite.
struct TlvHeader {
    int tag = 0;
    int tagClass = 0;
    bool constructed = false;
    bool indefinite = false;
    std::size_t headerSize = 0;
    std::size_t length = 0;
};

// Reads the header at cursor, not past end; false when it is malformed, or
// when a definite length runs past end.
bool readTlvHeader(const unsigned char *cursor, const unsigned char *end, TlvHeader &out);

// Whether the bytes hold exactly one element, already DER; depth counts from
// that element, so nesting around it costs nothing.
bool isDerElement(const DerCursor &element);

// Like normalizeToDer, for the first element only: `used` says how many bytes
// it took, so that the caller decides what may follow it.
bool normalizeFirstToDer(const unsigned char *data, std::size_t size, SecretBytes &out, std::size_t &used,
                         std::size_t maxDepth = kMaxAsn1Depth);

} // namespace keymantle

#endif
