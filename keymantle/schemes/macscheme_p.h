#ifndef KEYMANTLE_MACSCHEME_P_H
#define KEYMANTLE_MACSCHEME_P_H

#include <QByteArray>

#include <keymantle/private/derbuilder_p.h>
#include <keymantle/private/keyderivation_p.h>
#include <keymantle/private/passwordforms_p.h>
#include <keymantle/private/schemefields_p.h>
#include <keymantle/private/secretbytes_p.h>
#include <keymantle/private/status_p.h>

namespace keymantle {

// The integrity MacData of a PFX: the RFC 7292 HMAC with a key from the
// PKCS#12 derivation, or PBMAC1 (RFC 9579) with a PBKDF2 key.
class MacScheme
{
public:
    // Reads and validates the DER of a MacData; refuses digests OpenSSL cannot
    // run, PBMAC1 keys shorter than their HMAC, and iteration counts above the limit.
    static Status fromDer(const unsigned char *der, std::size_t size, MacScheme &out);

    PasswordEncoding passwordEncoding() const;
    long long derivationCost() const;
    bool isPbmac1() const { return m_kind == Kind::Pbmac1; }

    bool deriveKey(const SecretBytes &password, SecretBytes &key, DerivationCache *cache = nullptr) const;
    bool computeMac(const SecretBytes &key, const QByteArray &data, QByteArray &mac) const;
    // Compares with the MAC value read from the file, in constant time.
    bool matchesStoredMac(const SecretBytes &key, const QByteArray &data) const;

    // The same scheme with new random salts of the same lengths (of the usual
    // length where the file's were empty), written in place.
    Status withFreshRandomness(MacScheme &out) const;
    bool sameExceptRandomness(const MacScheme &other) const;

    // Writes a MacData carrying this scheme and the given MAC value.
    void appendMacData(DerBuilder &out, const QByteArray &mac) const;

private:
    enum class Kind { Pkcs12Hmac, Pbmac1 };

    Status load(DerCursor macData);
    Status loadPkcs12Hmac(const ASN1_OBJECT *digest);
    Status loadPbmac1(const AlgorithmView &algorithm, const unsigned char *algorithmStart);
    Status loadPbmac1KeyLength(const Pbkdf2Fields &pbkdf2);

    Kind m_kind = Kind::Pkcs12Hmac;
    SecretBytes m_algorithmDer; // the DigestInfo's AlgorithmIdentifier
    DerRange m_kdfSaltRange;    // PBMAC1's salt in it
    QByteArray m_macSalt;
    bool m_hasIterations = false;
    int64_t m_iterationsField = 1;
    QByteArray m_storedMac;
    SharedDigest m_hmacDigest;
    long m_iterations = 1;
    // PBMAC1 only
    QByteArray m_kdfSalt;
    std::size_t m_keyLength = 0;
    SharedDigest m_prfDigest;
};

} // namespace keymantle

#endif
