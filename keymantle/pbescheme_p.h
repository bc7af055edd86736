#ifndef KEYMANTLE_PBESCHEME_P_H
#define KEYMANTLE_PBESCHEME_P_H

#include <QByteArray>

#include <openssl/x509.h>

#include "cipherparameters_p.h"
#include "keyderivation_p.h"
#include "opensslptr_p.h"
#include "passwordforms_p.h"
#include "secretbytes_p.h"
#include "status_p.h"

namespace keymantle {

struct DerivedKey {
    SecretBytes key;
    SecretBytes iv;
};

// One password-based encryption AlgorithmIdentifier: PKCS#12 PBE (RFC 7292
// appendix C), PBES1 or PBES2 with PBKDF2 (RFC 8018). Keeps the identifier's own
// encoding, so a copy with fresh salt and IV differs in nothing else.
class PbeScheme
{
public:
    // Validates the identifier: known scheme, runnable cipher and digest,
    // iteration count within limits. No derivation happens here.
    static Status fromAlgorithm(const X509_ALGOR *algorithm, PbeScheme &out);

    PasswordEncoding passwordEncoding() const;
    // Iterations all derivations for one password take together.
    long long derivationCost() const;

    bool deriveKey(const SecretBytes &password, DerivedKey &out, DerivationCache *cache = nullptr) const;
    bool decrypt(const DerivedKey &key, const QByteArray &ciphertext, SecretBytes &plaintext) const;
    bool encrypt(const DerivedKey &key, const SecretBytes &plaintext, QByteArray &ciphertext) const;

    // The same identifier with a new random salt and IV of the same lengths.
    Status withFreshRandomness(PbeScheme &out) const;
    // True when both identifiers are equal once salt and IV are set aside.
    bool sameExceptRandomness(const PbeScheme &other) const;

    // A new copy of the identifier, for encoding.
    X509AlgorPtr algorithm() const;

private:
    enum class Kind { Pkcs12Pbe, Pbes1, Pbes2 };

    Status load(const X509_ALGOR *algorithm);
    Status loadPbes2(const ASN1_TYPE *parameters);
    Status loadPbes2Cipher(const X509_ALGOR *encryption);
    Status loadPbes2KeyLength(const PBKDF2PARAM &pbkdf2);
    Status loadTablePbe(const ASN1_OBJECT *oid, const ASN1_TYPE *parameters);
    bool encodeWith(const QByteArray &salt, const QByteArray &iv, SecretBytes &der) const;
    bool runCipher(const DerivedKey &key, const unsigned char *input, std::size_t size, bool encrypting,
                   SecretBytes &output) const;

    Kind m_kind = Kind::Pkcs12Pbe;
    SecretBytes m_der;
    QByteArray m_salt;
    CipherParameters m_parameters;
    long m_iterations = 0;
    std::size_t m_keyLength = 0;
    std::size_t m_ivLength = 0;
    SharedCipher m_cipher;
    SharedDigest m_digest;
};

} // namespace keymantle

#endif
