#ifndef KEYMANTLE_PKCS12READER_P_H
#define KEYMANTLE_PKCS12READER_P_H

#include <keymantle/private/pkcs12model_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

// Reads the PFX structure (BER or DER) up to the authenticated safe's octets
// and the MAC, so that the password can be checked before anything else is
// read. The model may keep views into data, which must outlive it.
Status readPkcs12(const unsigned char *data, std::size_t size, Pkcs12Model &model);

// Reads the authenticated safe into entries and bags, without decrypting
// anything. Every algorithm met on the way is checked, so unsupported
// protection is refused before any key but the MAC's is derived.
Status readPkcs12Contents(Pkcs12Model &model);

// Reads a SafeContents into bags; data must outlive the model, which keeps
// views into it. `depth` context the safe bags around it; `context` what the
// whole file has asked to be read so far.
Status readSafeContents(const unsigned char *data, std::size_t size, int depth, SafeContentsModel &contents,
                        ReadContext &context);

// Shared by the reader's two files (the PFX and its authenticated safe here,
// the bags in safecontentsreader.cpp).
class DerCursor;
// Each encrypted part costs a derivation and a model of its own: their number is bounded.
Status countEncryptedPart(ReadContext &context);
// A layer that allows BER is read as it lies when it is DER, the common case;
// only when that fails is it converted, once, for a second reading.
bool convertedFromBer(const DerCursor &layer, SecretBytes &der);
bool isDamaged(const Status &status);
// An AlgorithmIdentifier's scheme, decoded once from its DER.
Status schemeOf(const DerCursor &algorithm, PbeScheme &scheme);

// How many of the decrypted bytes hold what the element must hold, when the
// rest are zero bytes; 0 when they are not: the check that tells a wrong key
// from a right one beyond the padding.
std::size_t expectedShapeLength(EncryptedElement::Holds holds, const SecretBytes &plaintext);

} // namespace keymantle

#endif
