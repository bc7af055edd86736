/*
 * Turns a PKCS#12 MacData into a runnable integrity check and back again. Loading picks one of two
 * kinds from the algorithm identifier and settles digest, salt, iteration count and key length;
 * deriveKey uses these, and computeMac and matchesStoredMac run the HMAC with its key. For
 * writing, withFreshRandomness makes a copy with new salts, for which the key has to be derived
 * anew, and macData packs that copy with a MAC value. The identifier's DER encoding is kept and
 * only its salt edited, so its other parameters survive a rewrite.
 */
#include "macscheme_p.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "algorithmnames_p.h"
#include "keyderivation_p.h"
#include "keystorelimits_p.h"
#include "librarycontext_p.h"
#include "schemefields_p.h"

namespace keymantle {

// Loads into a local scheme, so out keeps its old value when a check fails.
Status MacScheme::fromMacData(const KM_MAC_DATA *macData, MacScheme &out)
{
    MacScheme scheme;
    const Status status = scheme.load(macData);
    if (status.isOk())
        out = std::move(scheme);
    return status;
}

Status MacScheme::load(const KM_MAC_DATA *macData)
{
    const X509_ALGOR *algorithm = nullptr;
    const ASN1_OCTET_STRING *digest = nullptr;
    X509_SIG_get0(macData->mac, &algorithm, &digest);
    if (!algorithm || !digest || !macData->salt || !encodeAlgorithm(algorithm, m_algorithmDer))
        return Status::damaged();
    m_storedMac = octets(digest);
    m_macSalt = octets(macData->salt);
    m_hasIterations = macData->iterations != nullptr;
    if (m_hasIterations && ASN1_INTEGER_get_int64(&m_iterationsField, macData->iterations) != 1)
        return Status::damaged();
    // The identifier decides the kind: PBMAC1 carries its parameters inside the algorithm, whereas
    // any other OID is taken as the digest of the PKCS#12 HMAC and refused there if it cannot be
    // fetched.
    const Status status = OBJ_obj2nid(algorithm->algorithm) == NID_pbmac1 ? loadPbmac1(algorithm->parameter)
                                                                          : loadPkcs12Hmac(algorithm->algorithm);
    if (!status.isOk())
        return status;
    // Checked after loading because m_hmacDigest is set there. With SHA-256 the stored value has
    // to be exactly 32 bytes; a truncated MAC counts as damaged.
    if (m_storedMac.size() != EVP_MD_get_size(m_hmacDigest.get()))
        return Status::damaged();
    return Status::ok();
}

// RFC 7292 appendix B: an HMAC over the named digest, its key from the
// PKCS#12 derivation with MacData's salt and count.
Status MacScheme::loadPkcs12Hmac(const ASN1_OBJECT *digest)
{
    m_kind = Kind::Pkcs12Hmac;
    m_hmacDigest = fetchDigestByObject(digest);
    if (!m_hmacDigest || EVP_MD_get_size(m_hmacDigest.get()) <= 0)
        return Status::unsupported(algorithmName(digest));
    return checkIterations(m_hasIterations ? m_iterationsField : 1, m_iterations);
}

// RFC 9579: PBMAC1-params, a PBKDF2 key derivation and an HMAC; MacData's
// own salt and count are not used.
Status MacScheme::loadPbmac1(const ASN1_TYPE *parameters)
{
    m_kind = Kind::Pbmac1;
    if (!parameters || parameters->type != V_ASN1_SEQUENCE)
        return Status::damaged();
    Pbmac1ParamsPtr pbmac1(static_cast<KM_PBMAC1_PARAMS *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(KM_PBMAC1_PARAMS), parameters)));
    if (!pbmac1)
        return Status::damaged();
    if (OBJ_obj2nid(pbmac1->keyDerivation->algorithm) != NID_id_pbkdf2)
        return Status::unsupported(algorithmName(pbmac1->keyDerivation->algorithm));
    // Fetched before the key length is read, since loadPbmac1KeyLength measures that length
    // against this digest's output.
    m_hmacDigest = fetchHmacDigest(pbmac1->messageAuthScheme->algorithm);
    if (!m_hmacDigest)
        return Status::unsupported(algorithmName(pbmac1->messageAuthScheme->algorithm));
    Pbkdf2ParamPtr pbkdf2;
    Status status = readPbkdf2Parameters(pbmac1->keyDerivation->parameter, pbkdf2, m_kdfSalt);
    if (!status.isOk())
        return status;
    status = loadPbmac1KeyLength(*pbkdf2);
    if (!status.isOk())
        return status;
    status = checkIterations(pbkdf2->iter, m_iterations);
    if (!status.isOk())
        return status;
    return pbkdf2PrfDigest(*pbkdf2, m_prfDigest);
}

// Needs m_hmacDigest to be set. With HMAC-SHA-256 a stated length of 20 is refused as too short,
// while 32 passes that test and is then held against the upper limit.
Status MacScheme::loadPbmac1KeyLength(const PBKDF2PARAM &pbkdf2)
{
    if (!pbkdf2.keylength)
        return Status::pbmac1WithoutKeyLength();
    int64_t keyLength = 0;
    if (ASN1_INTEGER_get_int64(&keyLength, pbkdf2.keylength) != 1 || keyLength < 0)
        return Status::damaged();
    // A key shorter than the HMAC output can be guessed, and the MAC forged with it.
    if (keyLength < EVP_MD_get_size(m_hmacDigest.get()))
        return Status::pbmac1KeyShorterThanHmac();
    if (keyLength > kMaxPbmac1KeyLength)
        return Status::damaged();
    m_keyLength = std::size_t(keyLength);
    return Status::ok();
}

PasswordEncoding MacScheme::passwordEncoding() const
{
    return m_kind == Kind::Pbmac1 ? PasswordEncoding::Raw : PasswordEncoding::Bmp;
}

long long MacScheme::derivationCost() const
{
    if (m_kind == Kind::Pkcs12Hmac)
        return m_iterations;
    const int digestSize = EVP_MD_get_size(m_prfDigest.get());
    // PBKDF2 repeats all iterations for each digest-sized block of key, rounded up: 64 key bytes
    // from a 32-byte PRF digest give (64 + 31) / 32 = 2 blocks, so 2048 iterations cost 4096.
    const long long blocks = digestSize > 0 ? (static_cast<long long>(m_keyLength) + digestSize - 1) / digestSize : 1;
    return blocks * m_iterations;
}

bool MacScheme::deriveKey(const SecretBytes &password, SecretBytes &key, DerivationCache *cache) const
{
    if (m_kind == Kind::Pbmac1)
        return derivePbkdf2Key(password, m_kdfSalt, m_iterations, m_prfDigest.get(), m_keyLength, key, cache);
    return derivePkcs12Key(password, m_macSalt, m_iterations, Pkcs12KeyPurpose::Mac, m_hmacDigest.get(),
                           std::size_t(EVP_MD_get_size(m_hmacDigest.get())), key, cache);
}

bool MacScheme::computeMac(const SecretBytes &key, const QByteArray &data, QByteArray &mac) const
{
    return computeHmac(m_hmacDigest.get(), key, data, mac);
}

bool MacScheme::matchesStoredMac(const SecretBytes &key, const QByteArray &data) const
{
    QByteArray mac;
    return computeMac(key, data, mac) && mac.size() == m_storedMac.size()
        && CRYPTO_memcmp(mac.constData(), m_storedMac.constData(), std::size_t(mac.size())) == 0;
}

// Writes the identifier with kdfSalt in place of the stored PBKDF2 salt. The nested structures are
// packed from the inside out, each into its parent's parameter.
bool MacScheme::encodeWith(const QByteArray &kdfSalt, SecretBytes &der) const
{
    // The salt of this kind lies in MacData, outside the identifier, so kdfSalt plays no part and
    // the encoding stays as it is.
    if (m_kind == Kind::Pkcs12Hmac) {
        der = m_algorithmDer;
        return true;
    }
    X509AlgorPtr algorithm = decodeAlgorithm(m_algorithmDer);
    if (!algorithm || !algorithm->parameter)
        return false;
    Pbmac1ParamsPtr pbmac1(static_cast<KM_PBMAC1_PARAMS *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(KM_PBMAC1_PARAMS), algorithm->parameter)));
    if (!pbmac1 || !pbmac1->keyDerivation->parameter)
        return false;
    Pbkdf2ParamPtr pbkdf2(static_cast<PBKDF2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbmac1->keyDerivation->parameter)));
    if (!pbkdf2 || pbkdf2->salt->type != V_ASN1_OCTET_STRING
        || ASN1_STRING_set(pbkdf2->salt->value.octet_string, kdfSalt.constData(), kdfSalt.size()) != 1
        || !ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbkdf2.get(), &pbmac1->keyDerivation->parameter)
        || !ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(KM_PBMAC1_PARAMS), pbmac1.get(), &algorithm->parameter))
        return false;
    return encodeAlgorithm(algorithm.get(), der);
}

Status MacScheme::withFreshRandomness(MacScheme &out) const
{
    MacScheme fresh = *this;
    // The old MAC belongs to the old key; with it cleared, matchesStoredMac on the fresh scheme
    // returns false because the sizes differ.
    fresh.m_storedMac.clear();
    if (m_kind == Kind::Pkcs12Hmac) {
        if (!randomBytes(m_macSalt.size(), fresh.m_macSalt))
            return Status::randomFailed();
    } else {
        if (!randomBytes(m_kdfSalt.size(), fresh.m_kdfSalt))
            return Status::randomFailed();
        // m_kdfSalt and the salt inside m_algorithmDer have to change together: deriveKey uses the
        // former, and macData writes out the latter.
        if (!encodeWith(fresh.m_kdfSalt, fresh.m_algorithmDer))
            return Status::encodingFailed();
        // Some writers repeat the PBKDF2 salt in the unused MacData salt.
        if (m_macSalt == m_kdfSalt)
            fresh.m_macSalt = fresh.m_kdfSalt;
    }
    out = std::move(fresh);
    return Status::ok();
}

bool MacScheme::sameExceptRandomness(const MacScheme &other) const
{
    if (m_kind != other.m_kind || m_macSalt.size() != other.m_macSalt.size()
        || m_kdfSalt.size() != other.m_kdfSalt.size() || m_hasIterations != other.m_hasIterations
        || m_iterationsField != other.m_iterationsField)
        return false;
    // A MacData salt that repeats the PBKDF2 salt is renewed along with it and may differ; any
    // other is carried over unchanged by withFreshRandomness and has to match.
    if (m_kind == Kind::Pbmac1 && m_macSalt != m_kdfSalt && m_macSalt != other.m_macSalt)
        return false;
    SecretBytes mine;
    SecretBytes theirs;
    // With the same zero salt put into both encodings, a byte that still differs is a real
    // difference, such as another iteration count, PRF or key length.
    const QByteArray zeroSalt(m_kdfSalt.size(), '\0');
    return encodeWith(zeroSalt, mine) && other.encodeWith(zeroSalt, theirs) && mine == theirs;
}

MacDataPtr MacScheme::macData(const QByteArray &mac) const
{
    MacDataPtr data(KM_MAC_DATA_new());
    if (!data)
        return nullptr;
    X509_ALGOR *algorithm = nullptr;
    ASN1_OCTET_STRING *digest = nullptr;
    // Both pointers lead into data, so filling them fills the structure that is returned, and an
    // early return frees them along with data.
    X509_SIG_getm(data->mac, &algorithm, &digest);
    X509AlgorPtr source = decodeAlgorithm(m_algorithmDer);
    if (!source || !algorithm || !digest || X509_ALGOR_copy(algorithm, source.get()) != 1
        || ASN1_OCTET_STRING_set(digest, reinterpret_cast<const unsigned char *>(mac.constData()), mac.size()) != 1
        || ASN1_OCTET_STRING_set(data->salt, reinterpret_cast<const unsigned char *>(m_macSalt.constData()),
                                 m_macSalt.size()) != 1)
        return nullptr;
    // The count is written only if the source had one, so an absent field stays absent rather than
    // becoming an explicit 1.
    if (m_hasIterations) {
        data->iterations = ASN1_INTEGER_new();
        if (!data->iterations || ASN1_INTEGER_set_int64(data->iterations, m_iterationsField) != 1)
            return nullptr;
    }
    return data;
}

} // namespace keymantle
