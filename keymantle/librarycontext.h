#ifndef KEYMANTLE_LIBRARYCONTEXT_H
#define KEYMANTLE_LIBRARYCONTEXT_H

#include <openssl/err.h>
#include <openssl/types.h>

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

} // namespace keymantle

#endif
