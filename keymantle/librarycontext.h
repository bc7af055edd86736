#ifndef KEYMANTLE_LIBRARYCONTEXT_H
#define KEYMANTLE_LIBRARYCONTEXT_H

#include <openssl/types.h>

namespace keymantle {

// The library's own OpenSSL context, with the default and legacy providers
// loaded into it; the process-wide default context is never touched.
OSSL_LIB_CTX *libraryContext();

} // namespace keymantle

#endif
