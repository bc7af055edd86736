#ifndef KEYMANTLE_KEYSTORELIMITS_P_H
#define KEYMANTLE_KEYSTORELIMITS_P_H

#include <cstddef>

#include <QtGlobal>

namespace keymantle {

// Above this a single derivation would freeze the program for minutes.
constexpr long kMaxIterations = 10000000;
// Bags may hold safe contents that hold bags: real files nest once at most,
// OpenSSL reads a dozen levels, and each level is three ASN.1 levels deep.
constexpr int kMaxNesting = 16;
// Raw ASN.1 nesting accepted when normalising BER.
constexpr int kMaxAsn1Depth = 64;
// The same, for a layer of the file converted from BER before the walk that
// reads it counts its nesting and says so; each level costs a few dozen bytes.
constexpr std::size_t kMaxLayerDepth = 1 << 19;
// Encrypted keys and safes in one file: each costs a derivation and memory of
// its own. Real files hold a handful.
constexpr std::size_t kMaxEncryptedParts = 20000;
// Attributes copied one by one, from the bags that are rebuilt, and
// ContentInfos in the authenticated safe: each costs a model of its own.
// Real files hold a few per key.
constexpr std::size_t kMaxCopiedAttributes = 100000;
constexpr std::size_t kMaxSafes = 100000;
// Sum of the iteration counts of every derivation one file asks for.
constexpr long long kMaxTotalIterations = 100000000LL;
// Read before its MAC is checked, an authenticated safe this large costs
// well under a tenth of a second and a few times its size in memory.
constexpr std::size_t kReadBeforeMac = 4 * 1024 * 1024;
// Far above any real key store; a file this large is refused before it is read.
constexpr qint64 kMaxKeyStoreSize = 64 * 1024 * 1024;
// A PBES2 key length stated in the file, in bytes; no cipher takes more.
constexpr long long kMaxPbes2KeyLength = 256;
// A PBMAC1 key length, in bytes.
constexpr long long kMaxPbmac1KeyLength = 1024;
// RC2 effective key bits stated as the bit count itself (RFC 8018 B.2.3).
constexpr long kRc2MaxEffectiveBits = 1024;

} // namespace keymantle

#endif
