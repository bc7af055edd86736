#ifndef KEYMANTLE_KEYSTORELIMITS_H
#define KEYMANTLE_KEYSTORELIMITS_H

#include <cstddef>

namespace keymantle {

// Above this a single derivation would freeze the program for minutes.
constexpr long kMaxIterations = 10000000;
// Bags may hold safe contents that hold bags: real files nest once at most,
// OpenSSL reads a dozen levels, and each level is three ASN.1 levels deep.
constexpr int kMaxNesting = 16;
// Raw ASN.1 nesting accepted when normalising BER.
constexpr int kMaxAsn1Depth = 64;
// Encrypted keys and safes in one file: each costs a derivation and memory of
// its own. Real files hold a handful.
constexpr std::size_t kMaxEncryptedParts = 20000;
// Sum of the iteration counts of every derivation one file asks for.
constexpr long long kMaxTotalIterations = 100000000LL;

} // namespace keymantle

#endif
