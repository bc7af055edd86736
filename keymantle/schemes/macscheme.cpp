/*
 * Reads the MacData of a PKCS#12 file, derives its MAC key, checks or computes the MAC and writes
 * the structure back. Loading picks one of two kinds from the algorithm identifier, and the later
 * methods branch on that kind. The algorithm's bytes are kept as read next to the decoded values,
 * so both must change together when a salt is replaced. For a new file, withFreshRandomness comes
 * first, then deriveKey and computeMac, and appendMacData last.
 */
#include <keymantle/private/macscheme_p.h>

#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <keymantle/private/algorithmnames_p.h>
#include <keymantle/private/keyderivation_p.h>
#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/librarycontext_p.h>
#include <keymantle/private/schemefields_p.h>

namespace keymantle {

Status MacScheme::fromDer(const unsigned char *der, std::size_t size, MacScheme &out)
{
    // Declared outside the branch because the cursor given to load only views these bytes. The
    // loaded scheme keeps its own copies, and the output is assigned only on success.
    SecretBytes normalized;
    const bool isDer = isDerElement(der, size);
    if (!isDer && !normalizeToDer(der, size, normalized))
        return Status::damaged();
    MacScheme scheme;
    const Status status
        = scheme.load(isDer ? DerCursor(der, size) : DerCursor(normalized.data(), normalized.size()));
    if (status.isOk())
        out = std::move(scheme);
    return status;
}

// MacData ::= SEQUENCE { mac DigestInfo, macSalt OCTET STRING, iterations INTEGER DEFAULT 1 }
// DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
Status MacScheme::load(DerCursor macData)
{
    DerCursor sequence;
    DerField fields[3];
    DerField digestInfo[2];
    AlgorithmView algorithm;
    int count = 0;
    int digestCount = 0;
    // The iteration count is optional, so two or three fields are accepted. The empty check after
    // the outer SEQUENCE refuses trailing bytes.
    if (!macData.getAsn1(kDerSequence, &sequence) || !macData.empty() || !readFields(sequence, fields, 3, count)
        || count < 2 || fields[0].tag != kDerSequence || !readFields(fields[0].content, digestInfo, 2, digestCount)
        || digestCount != 2 || !readAlgorithm(digestInfo[0].element, algorithm)
        || digestInfo[1].tag != kDerOctetString || fields[1].tag != kDerOctetString
        || (count == 3 && !isInteger(fields[2])))
        return Status::damaged();
    const DerCursor &algorithmElement = digestInfo[0].element;
    // A byte-for-byte copy, so that writing the scheme back repeats the file's own encoding and
    // offsets measured from the element's start also hold in the copy.
    m_algorithmDer = SecretBytes(algorithmElement.data(), algorithmElement.size());
    m_storedMac = octets(digestInfo[1].content);
    m_macSalt = octets(fields[1].content);
    // Whether the count was present is kept apart from its value, so an omitted count and a
    // written 1 can each be written back as they were.
    m_hasIterations = count == 3;
    if (m_hasIterations && !readInteger(fields[2], m_iterationsField))
        return Status::damaged();
    const Status status = OBJ_obj2nid(algorithm.algorithm.get()) == NID_pbmac1
        ? loadPbmac1(algorithm, algorithmElement.data())
        : loadPkcs12Hmac(algorithm.algorithm.get());
    if (!status.isOk())
        return status;
    // Must follow the kind's loader, which sets the digest. With HMAC-SHA-256, only a stored value
    // of exactly 32 bytes passes.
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
    // An omitted count means 1. The checked value goes to m_iterations for deriving, while
    // m_iterationsField keeps the one to write back.
    return checkIterations(m_hasIterations ? m_iterationsField : 1, m_iterations);
}

// RFC 9579: PBMAC1-params ::= SEQUENCE { keyDerivationFunc AlgorithmIdentifier,
// messageAuthScheme AlgorithmIdentifier }, a PBKDF2 key derivation and an HMAC;
// MacData's own salt and count are not used.
Status MacScheme::loadPbmac1(const AlgorithmView &algorithm, const unsigned char *algorithmStart)
{
    m_kind = Kind::Pbmac1;
    AlgorithmView keyDerivation;
    AlgorithmView messageAuthentication;
    if (!readAlgorithmPair(algorithm, keyDerivation, messageAuthentication))
        return Status::damaged();
    if (OBJ_obj2nid(keyDerivation.algorithm.get()) != NID_id_pbkdf2)
        return Status::unsupported(algorithmName(keyDerivation.algorithm.get()));
    m_hmacDigest = fetchHmacDigest(messageAuthentication.algorithm.get());
    if (!m_hmacDigest)
        return Status::unsupported(algorithmName(messageAuthentication.algorithm.get()));
    Pbkdf2Fields pbkdf2;
    Status status = readPbkdf2Parameters(keyDerivation, pbkdf2);
    if (!status.isOk())
        return status;
    m_kdfSalt = octets(pbkdf2.salt.content);
    // Kept as an offset from the algorithm's start, not as a pointer, so it stays valid in
    // m_algorithmDer and in copies of the scheme.
    m_kdfSaltRange = rangeOf(pbkdf2.salt.content, algorithmStart);
    // Needs the HMAC digest fetched above, since the smallest allowed key length is that digest's
    // size.
    status = loadPbmac1KeyLength(pbkdf2);
    if (!status.isOk())
        return status;
    status = checkIterations(pbkdf2.iterations, m_iterations);
    if (!status.isOk())
        return status;
    return pbkdf2PrfDigest(pbkdf2, m_prfDigest);
}

Status MacScheme::loadPbmac1KeyLength(const Pbkdf2Fields &pbkdf2)
{
    if (!pbkdf2.hasKeyLength)
        return Status::pbmac1WithoutKeyLength();
    int64_t keyLength = 0;
    // Negative values go before the cast to an unsigned size. With HMAC-SHA-256, a length of 32
    // passes and 31 is refused below.
    if (!readInteger(pbkdf2.keyLength, keyLength) || keyLength < 0)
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
    // PBKDF2 repeats all iterations for each digest-sized block, rounded up. A 64-byte key with
    // SHA-256 takes (64 + 31) / 32 = 2 blocks, so 2048 iterations cost 4096.
    const long long blocks = digestSize > 0 ? (static_cast<long long>(m_keyLength) + digestSize - 1) / digestSize : 1;
    return blocks * m_iterations;
}

bool MacScheme::deriveKey(const SecretBytes &password, SecretBytes &key, DerivationCache *cache) const
{
    if (m_kind == Kind::Pbmac1)
        return derivePbkdf2Key(password, m_kdfSalt, m_iterations, m_prfDigest.get(), m_keyLength, key, cache);
    // The PKCS#12 MAC key is as long as the digest's output, so no length is read from the file.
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
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
    // A failed HMAC counts as no match.
    return computeMac(key, data, mac) && mac.size() == m_storedMac.size()
        && CRYPTO_memcmp(mac.constData(), m_storedMac.constData(), std::size_t(mac.size())) == 0;
}

// Works on a copy and assigns it only at the end, so a failure leaves the output alone. The stored
// MAC is cleared because it belonged to the old salt; the new value is passed to appendMacData.
Status MacScheme::withFreshRandomness(MacScheme &out) const
{
    MacScheme fresh = *this;
    fresh.m_storedMac.clear();
    if (m_kind == Kind::Pkcs12Hmac) {
        // This salt lies in MacData itself, outside the algorithm identifier, so no encoded bytes
        // need replacing.
        if (!randomBytes(m_macSalt.isEmpty() ? kFreshPkcs12Salt : m_macSalt.size(), fresh.m_macSalt))
            return Status::randomFailed();
        out = std::move(fresh);
        return Status::ok();
    }
    if (!randomBytes(m_kdfSalt.isEmpty() ? kFreshPbkdf2Salt : m_kdfSalt.size(), fresh.m_kdfSalt))
        return Status::randomFailed();
    // deriveKey uses the decoded salt and appendMacData writes the encoded one. If only one
    // changed, the written file could not be verified with its own parameters.
    if (!replaceSalt(fresh.m_algorithmDer, fresh.m_kdfSaltRange, fresh.m_kdfSalt))
        return Status::encodingFailed();
    // Some writers repeat the PBKDF2 salt in the unused MacData salt.
    if (m_macSalt == m_kdfSalt)
        fresh.m_macSalt = fresh.m_kdfSalt;
    out = std::move(fresh);
    return Status::ok();
}

// Not symmetric: this scheme is the original and the other the refreshed one. An empty salt here
// therefore has to match the usual fresh length there.
bool MacScheme::sameExceptRandomness(const MacScheme &other) const
{
    const int macSaltLength = m_kind == Kind::Pkcs12Hmac && m_macSalt.isEmpty() ? kFreshPkcs12Salt : m_macSalt.size();
    const int kdfSaltLength = m_kind == Kind::Pbmac1 && m_kdfSalt.isEmpty() ? kFreshPbkdf2Salt : m_kdfSalt.size();
    // Mirrors withFreshRandomness: if the MacData salt repeated the PBKDF2 salt, it was replaced
    // too and only its length can be compared. Otherwise it was carried over and must be equal.
    const bool mirrored = m_kind == Kind::Pbmac1 && m_macSalt == m_kdfSalt;
    if (m_kind != other.m_kind || other.m_kdfSalt.size() != kdfSaltLength || m_hasIterations != other.m_hasIterations
        || m_iterationsField != other.m_iterationsField
        || other.m_macSalt.size() != (mirrored ? kdfSaltLength : macSaltLength))
        return false;
    // The HMAC's identifier contains no salt, so it has to match byte for byte.
    if (m_kind == Kind::Pkcs12Hmac)
        return m_algorithmDer == other.m_algorithmDer;
    if (!mirrored && m_macSalt != other.m_macSalt)
        return false;
    // PBMAC1 has no IV, hence the default range in its place.
    return sameButSaltAndIv(m_algorithmDer, m_kdfSaltRange, other.m_algorithmDer, other.m_kdfSaltRange, DerRange());
}

void MacScheme::appendMacData(DerBuilder &out, const QByteArray &mac) const
{
    out.openSequence();
    // The inner SEQUENCE is the DigestInfo and closes right after the MAC value; salt and count
    // belong to the outer one.
    out.openSequence();
    out.append(m_algorithmDer);
    out.octetString(mac);
    out.close();
    out.octetString(m_macSalt);
    if (m_hasIterations)
        out.integer(m_iterationsField);
    out.close();
}

} // namespace keymantle
