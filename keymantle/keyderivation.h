#ifndef KEYMANTLE_KEYDERIVATION_H
#define KEYMANTLE_KEYDERIVATION_H

#include <QByteArray>

#include <openssl/evp.h>

#include "derivationcache.h"
#include "secretbytes.h"

namespace keymantle {

// RFC 7292 appendix B purposes.
enum class Pkcs12KeyPurpose { Key = 1, Iv = 2, Mac = 3 };

// RFC 7292 appendix B derivation over an already encoded BMPString password.
bool derivePkcs12Key(const SecretBytes &bmpPassword, const QByteArray &salt, long iterations,
                     Pkcs12KeyPurpose purpose, const EVP_MD *digest, std::size_t length,
                     SecretBytes &out, DerivationCache *cache = nullptr);

// PBKDF2 (RFC 8018) over raw password bytes, HMAC with the given digest.
bool derivePbkdf2Key(const SecretBytes &password, const QByteArray &salt, long iterations,
                     const EVP_MD *prfDigest, std::size_t length, SecretBytes &out,
                     DerivationCache *cache = nullptr);

// PBKDF1 (RFC 8018 section 5.1) over raw password bytes, for PBES1.
bool derivePbkdf1Key(const SecretBytes &password, const QByteArray &salt, long iterations, const EVP_MD *digest,
                     std::size_t length, SecretBytes &out, DerivationCache *cache = nullptr);

// Whether the library's context runs the named KDF.
bool kdfAvailable(const char *name);

// HMAC of data under key.
bool computeHmac(const EVP_MD *digest, const SecretBytes &key, const QByteArray &data,
                 QByteArray &out);

// Fresh random bytes from the library's own generator.
bool randomBytes(int count, QByteArray &out);

} // namespace keymantle

#endif
