#ifndef KEYMANTLE_BLOCKFUNCTIONKDF_P_H
#define KEYMANTLE_BLOCKFUNCTIONKDF_P_H

#include <cstddef>
#include <cstdint>

namespace keymantle {

// Asked every few thousand iterations whether the derivation should give up.
class StopCheck
{
public:
    virtual bool stopNow() = 0;

protected:
    ~StopCheck() = default;
};

// Iterations between two questions to the StopCheck.
constexpr std::uint64_t kIterationsPerStopCheck = 1024;

enum class BlockDerivation {
    Derived,
    Stopped,
    Unsupported, // a digest this loop does not cover (or nothing to derive)
};

struct BlockKdfInput {
    const unsigned char *password;
    std::size_t passwordLength;
    const unsigned char *salt;
    std::size_t saltLength;
    std::uint64_t iterations;
};

// PBKDF2 with HMAC (RFC 8018 5.2) and the PKCS#12 derivation (RFC 7292 B.2,
// `purpose` 1, 2 or 3), for SHA-1 and the SHA-2 digests named by their NID,
// each iteration straight through OpenSSL's block function with no
// allocation. `out` is wiped whenever the result is not Derived.
BlockDerivation blockPbkdf2(int digestNid, const BlockKdfInput &input, unsigned char *out, std::size_t length,
                            StopCheck *stop);
BlockDerivation blockPkcs12Kdf(int digestNid, int purpose, const BlockKdfInput &input, unsigned char *out,
                               std::size_t length, StopCheck *stop);

} // namespace keymantle

#endif
