#ifndef ORVEK_TESTSUPPORT_LEGACYCONTEXT_H
#define ORVEK_TESTSUPPORT_LEGACYCONTEXT_H

#include <openssl/types.h>

namespace testsupport {

// A context of the tests' own with the default and legacy providers loaded,
// so that nothing the independent checks load reaches the library's context
// or OpenSSL's default one. Lives until the process ends; null if a provider
// failed to load.
OSSL_LIB_CTX *legacyContext();

} // namespace testsupport

#endif
