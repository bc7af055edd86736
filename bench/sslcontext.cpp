/*
 * Provides one OpenSSL library context with both the default and the legacy provider, built on the
 * first call and shared by later ones. Callers get null if any part failed to load, and must not
 * free the context, which stays owned here.
 */
#include "sslcontext.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <memory>

namespace benchfiles {

namespace {

struct Context
{
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> libctx{OSSL_LIB_CTX_new(),
                                                                      &OSSL_LIB_CTX_free};
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> base{nullptr,
                                                                         &OSSL_PROVIDER_unload};
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> legacy{nullptr,
                                                                           &OSSL_PROVIDER_unload};

    Context()
    {
        if (libctx) {
            base.reset(OSSL_PROVIDER_load(libctx.get(), "default"));
            legacy.reset(OSSL_PROVIDER_load(libctx.get(), "legacy"));
        }
        // Failed loads leave entries in OpenSSL's error queue, which later code could take for its
        // own.
        ERR_clear_error();
    }
    ~Context()
    {
        // Providers go before their context.
        legacy.reset();
        base.reset();
    }
};

} // namespace

OSSL_LIB_CTX *sslContext()
{
    static Context context;
    return context.base && context.legacy ? context.libctx.get() : nullptr;
}

} // namespace benchfiles
