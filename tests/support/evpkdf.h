#ifndef ORVEK_TESTSUPPORT_EVPKDF_H
#define ORVEK_TESTSUPPORT_EVPKDF_H

#include <cstddef>
#include <cstdint>

#include <openssl/types.h>

namespace testsupport {

// The inputs of one password-based key derivation, for EVP_KDF_derive.
struct EvpKdfInput {
    const char *digest;   // an OpenSSL digest name, "SHA2-256"
    int pkcs12Id;         // 0 for PBKDF2, else the PKCS#12 KDF with this RFC 7292 B.3 ID
    const unsigned char *password;
    std::size_t passwordLength;
    const unsigned char *salt;
    std::size_t saltLength;
    std::uint64_t iterations;
};

// Derives straight through OpenSSL's EVP_KDF_derive (PBKDF2 in its PKCS#5
// mode, with no SP 800-132 minimums), as the yardstick of the library's own
// loops; `context` may be null for OpenSSL's default one.
bool deriveThroughEvpKdf(OSSL_LIB_CTX *context, const EvpKdfInput &input, unsigned char *out, std::size_t length);

} // namespace testsupport

#endif
