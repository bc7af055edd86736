#ifndef KEYMANTLE_PBESCHEME_P_H
#define KEYMANTLE_PBESCHEME_P_H

#include <QByteArray>

#include <keymantle/private/cipherparameters_p.h>
#include <keymantle/private/keyderivation_p.h>
#include <keymantle/private/opensslptr_p.h>
#include <keymantle/private/passwordforms_p.h>
#include <keymantle/private/secretbytes_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

struct DerivedKey {
    SecretBytes key;
    SecretBytes iv;
};

// One password-based encryption AlgorithmIdentifier: PKCS#12 PBE (RFC 7292
// appendix C), PBES1 or PBES2 with PBKDF2 (RFC 8018). Keeps the identifier's own
// encoding and where its salt and IV lie in it, so a copy with fresh salt and
// IV differs in nothing else.
class PbeScheme
{
public:
    // Reads and validates the identifier's DER (BER is made DER first): known
    // scheme, runnable cipher and digest, iteration count within limits. No
    // derivation happens here.
    static Status fromDer(const unsigned char *der, std::size_t size, PbeScheme &out);

    PasswordEncoding passwordEncoding() const;
    // Iterations all derivations for one password take together.
    long long derivationCost() const;

    bool deriveKey(const SecretBytes &password, DerivedKey &out, DerivationCache *cache = nullptr) const;
    bool decrypt(const DerivedKey &key, const QByteArray &ciphertext, SecretBytes &plaintext) const;
    bool encrypt(const DerivedKey &key, const SecretBytes &plaintext, QByteArray &ciphertext) const;

    // The same identifier with a new random salt and IV of the same lengths (a
    // salt of the usual length where the file's was empty), written in place.
    Status withFreshRandomness(PbeScheme &out) const;
    // True when `other` is this identifier with salt and IV set aside, and
    // with a salt of the usual length where this one's is empty.
    bool sameExceptRandomness(const PbeScheme &other) const;

    // The identifier's DER.
    const SecretBytes &der() const { return m_der; }

private:
    enum class Kind { Pkcs12Pbe, Pbes1, Pbes2 };

    Status load();
    Status loadPbes2(const AlgorithmView &algorithm);
    Status loadPbes2Cipher(const AlgorithmView &encryption);
    Status loadPbes2KeyLength(const Pbkdf2Fields &pbkdf2);
    Status loadTablePbe(const AlgorithmView &algorithm);
    int freshSaltLength() const;
    bool runCipher(const DerivedKey &key, const unsigned char *input, std::size_t size, bool encrypting,
                   SecretBytes &output) const;

    Kind m_kind = Kind::Pkcs12Pbe;
    SecretBytes m_der;
    QByteArray m_salt;
    DerRange m_saltRange;
    DerRange m_ivRange; // empty unless PBES2
    CipherParameters m_parameters;
    long m_iterations = 0;
    std::size_t m_keyLength = 0;
    std::size_t m_ivLength = 0;
    SharedCipher m_cipher;
    SharedDigest m_digest;
};

} // namespace keymantle

#endif
