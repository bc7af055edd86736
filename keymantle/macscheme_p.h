#ifndef KEYMANTLE_MACSCHEME_P_H
#define KEYMANTLE_MACSCHEME_P_H

#include <QByteArray>

#include "keyderivation_p.h"
#include "passwordforms_p.h"
#include "pkcs12asn1_p.h"
#include "secretbytes_p.h"
#include "status_p.h"

namespace keymantle {

// The integrity MacData of a PFX: the RFC 7292 HMAC with a key from the
// PKCS#12 derivation, or PBMAC1 (RFC 9579) with a PBKDF2 key.
class MacScheme
{
public:
    // Validates the MacData; refuses digests OpenSSL cannot run, PBMAC1 keys
    // shorter than their HMAC, and iteration counts above the limit.
    static Status fromMacData(const KM_MAC_DATA *macData, MacScheme &out);

    PasswordEncoding passwordEncoding() const;
    long long derivationCost() const;
    bool isPbmac1() const { return m_kind == Kind::Pbmac1; }

    bool deriveKey(const SecretBytes &password, SecretBytes &key, DerivationCache *cache = nullptr) const;
    bool computeMac(const SecretBytes &key, const QByteArray &data, QByteArray &mac) const;
    // Compares with the MAC value read from the file, in constant time.
    bool matchesStoredMac(const SecretBytes &key, const QByteArray &data) const;

    Status withFreshRandomness(MacScheme &out) const;
    bool sameExceptRandomness(const MacScheme &other) const;

    // A MacData carrying this scheme and the given MAC value.
    MacDataPtr macData(const QByteArray &mac) const;

private:
    enum class Kind { Pkcs12Hmac, Pbmac1 };

    Status load(const KM_MAC_DATA *macData);
    Status loadPkcs12Hmac(const ASN1_OBJECT *digest);
    Status loadPbmac1(const ASN1_TYPE *parameters);
    Status loadPbmac1KeyLength(const PBKDF2PARAM &pbkdf2);
    bool encodeWith(const QByteArray &kdfSalt, SecretBytes &der) const;

    Kind m_kind = Kind::Pkcs12Hmac;
    SecretBytes m_algorithmDer; // the DigestInfo's AlgorithmIdentifier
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
