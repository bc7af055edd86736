#ifndef ORVEK_BENCH_SSLCONTEXT_H
#define ORVEK_BENCH_SSLCONTEXT_H

#include "support/legacycontext.h"

namespace benchfiles {

// The benchmarks make and read their files in the tests' own context.
inline OSSL_LIB_CTX *sslContext() { return testsupport::legacyContext(); }

} // namespace benchfiles

#endif
