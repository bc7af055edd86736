#ifndef ORVEK_BENCH_SSLCONTEXT_H
#define ORVEK_BENCH_SSLCONTEXT_H

#include <openssl/types.h>

namespace benchfiles {

// The benchmarks' own OpenSSL context, with the default and legacy providers
// loaded; lives until the process ends. Null if a provider failed to load.
OSSL_LIB_CTX *sslContext();

} // namespace benchfiles

#endif
