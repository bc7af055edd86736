#ifndef KEYMANTLE_LIBRARYCONTEXT_P_H
#define KEYMANTLE_LIBRARYCONTEXT_P_H

#include <QByteArray>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/types.h>

#include <keymantle/private/opensslptr_p.h>

namespace keymantle {

// The library's own OpenSSL context, with the default provider loaded into
// it; the process-wide default context is never touched.
OSSL_LIB_CTX *libraryContext();

// Loads the legacy provider (RC2, RC4, DES, PBKDF1, ...) into that context
// on the first call; true when it is loaded.
bool loadLegacyProvider();

// Runs fetch(context); when it finds nothing, loads the legacy provider and
// runs it once more. Algorithms of both providers are the same either way,
// so what is found does not depend on which file came first.
template <class Fetch>
auto fetchAlgorithm(Fetch fetch) -> decltype(fetch(nullptr))
{
    OSSL_LIB_CTX *context = libraryContext();
    if (!context)
        return nullptr;
    ERR_set_mark();
    auto found = fetch(context);
    if (found) {
        ERR_clear_last_mark();
        return found;
    }
    ERR_pop_to_mark();
    return loadLegacyProvider() ? fetch(context) : nullptr;
}

// Dotted OID text, for fetching algorithms by identifier.
QByteArray dottedOid(const ASN1_OBJECT *algorithm);

SharedCipher fetchCipher(const char *name);
SharedDigest fetchDigest(const char *name);
SharedDigest fetchDigestByObject(const ASN1_OBJECT *object);
// The digest of an HMAC PRF identifier (hmacWithSHA256, ...), null if unknown.
SharedDigest fetchHmacDigest(const ASN1_OBJECT *prf);

} // namespace keymantle

#endif
