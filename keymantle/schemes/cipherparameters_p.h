#ifndef KEYMANTLE_CIPHERPARAMETERS_P_H
#define KEYMANTLE_CIPHERPARAMETERS_P_H

#include <QByteArray>

#include <openssl/evp.h>

#include <keymantle/private/schemefields_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

// The parameters of a PBES2 encryption scheme (RFC 8018 appendix B.2): an IV
// as an OCTET STRING, or RC2-CBC-Parameter, whose version names the
// effective key bits.
struct CipherParameters {
    QByteArray iv;
    bool rc2 = false;
    long rc2Version = 0;
    std::size_t rc2EffectiveBits = 0;
};

// Refuses modes that need more than an IV (AEAD, key wrap, XTS...).
bool isPlainIvMode(const EVP_CIPHER *cipher);

// Whether the cipher runs with a key of this length (RC2, RC4, Blowfish...).
bool acceptsKeyLength(const EVP_CIPHER *cipher, std::size_t length);

// Reads the encryption scheme's parameters; `iv` views the content of the OCTET STRING that holds the IV.
Status readCipherParameters(const AlgorithmView &encryption, const EVP_CIPHER *cipher, CipherParameters &out,
                            DerCursor &iv);

// Sets what the parameters fix beyond key and IV; call before the key is set.
bool applyCipherParameters(EVP_CIPHER_CTX *context, const CipherParameters &parameters);

} // namespace keymantle

#endif
