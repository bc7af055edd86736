#ifndef KEYMANTLE_PKCS12READER_H
#define KEYMANTLE_PKCS12READER_H

#include "pkcs12model.h"
#include "status.h"

namespace keymantle {

// Reads the PFX structure (BER or DER) without decrypting anything. Every
// algorithm met on the way is checked, so unsupported protection is refused
// before any key is derived.
Status readPkcs12(const unsigned char *data, std::size_t size, Pkcs12Model &model);

// Reads a decrypted SafeContents into bags. `depth` counts the safes around it.
Status readSafeContents(const SecretBytes &der, int depth, SafeContentsModel &contents);

// How many of the decrypted bytes hold what the element must hold, when the
// rest are zero bytes; 0 when they are not: the check that tells a wrong key
// from a right one beyond the padding.
std::size_t expectedShapeLength(EncryptedElement::Holds holds, const SecretBytes &plaintext);

} // namespace keymantle

#endif
