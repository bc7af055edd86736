/*
 * Sets up one OpenSSL library context on first use and hands out the same borrowed pointer from
 * then on; callers must not free it.
 */
#include "support/legacycontext.h"

#include <keymantle/private/opensslptr_p.h>

#include <openssl/err.h>
#include <openssl/provider.h>

namespace testsupport {

namespace {

// Members go in reverse order: the providers before their context.
struct LegacyContext
{
    keymantle::OpenSslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free> context{OSSL_LIB_CTX_new()};
    keymantle::OpenSslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload> base;
    keymantle::OpenSslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload> legacy;

    LegacyContext()
    {
        if (context) {
            // Loading any provider by hand turns off OpenSSL's automatic fallback to the default
            // one, so that is loaded by name too.
            base.reset(OSSL_PROVIDER_load(context.get(), "default"));
            legacy.reset(OSSL_PROVIDER_load(context.get(), "legacy"));
        }
        ERR_clear_error();
    }
};

} // namespace

OSSL_LIB_CTX *legacyContext()
{
    // A local static is built once, even when threads race to the first call, and a failed load is
    // not tried again.
    static LegacyContext loaded;
    return loaded.base && loaded.legacy ? loaded.context.get() : nullptr;
}

} // namespace testsupport
