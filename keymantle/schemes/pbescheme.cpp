/*
 * Reads a password-based encryption algorithm identifier, derives its key and IV, and encrypts or
 * decrypts with them. PBES2 takes cipher, IV and lengths from its parameters, while the PKCS#12
 * and PBES1 schemes take theirs from a fixed table. The normalized DER is kept with offsets of
 * salt and IV, so a copy with fresh values can be made in place and compared later. After fromDer
 * succeeds, deriveKey supplies the key and IV that decrypt and encrypt need.
 */
#include <keymantle/private/pbescheme_p.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include <openssl/objects.h>

#include <keymantle/private/algorithmnames_p.h>
#include <keymantle/private/cipherparameters_p.h>
#include <keymantle/private/keyderivation_p.h>
#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/librarycontext_p.h>
#include <keymantle/private/schemefields_p.h>

namespace keymantle {

namespace {

// One scheme whose identifier alone fixes everything but salt and count. Digest and cipher are
// names for the fetch functions, and lengths are in bytes.
struct PbeCipher {
    int nid;
    bool pbes1; // PKCS#5 v1.5 rather than PKCS#12
    const char *digest;
    const char *cipher;
    std::size_t keyLength;
    std::size_t ivLength;
};

// The lengths decide how much deriveKey asks for. An IV length of 0, as for RC4, skips the IV
// derivation. The PBES1 rows need 8 + 8 = 16 bytes, which fits PBKDF1's limit of one digest: 16
// bytes for MD5, 20 for SHA-1.
const PbeCipher kPbeCiphers[] = {
    {NID_pbe_WithSHA1And128BitRC4, false, "SHA1", "RC4", 16, 0},
    {NID_pbe_WithSHA1And40BitRC4, false, "SHA1", "RC4-40", 5, 0},
    {NID_pbe_WithSHA1And3_Key_TripleDES_CBC, false, "SHA1", "DES-EDE3-CBC", 24, 8},
    {NID_pbe_WithSHA1And2_Key_TripleDES_CBC, false, "SHA1", "DES-EDE-CBC", 16, 8},
    {NID_pbe_WithSHA1And128BitRC2_CBC, false, "SHA1", "RC2-CBC", 16, 8},
    {NID_pbe_WithSHA1And40BitRC2_CBC, false, "SHA1", "RC2-40-CBC", 5, 8},
    {NID_pbeWithMD5AndDES_CBC, true, "MD5", "DES-CBC", 8, 8},
    {NID_pbeWithSHA1AndDES_CBC, true, "SHA1", "DES-CBC", 8, 8},
    {NID_pbeWithMD5AndRC2_CBC, true, "MD5", "RC2-64-CBC", 8, 8},
    {NID_pbeWithSHA1AndRC2_CBC, true, "SHA1", "RC2-64-CBC", 8, 8},
};

} // namespace

Status PbeScheme::fromDer(const unsigned char *der, std::size_t size, PbeScheme &out)
{
    PbeScheme scheme;
    // Normalized straight into the scheme because the salt and IV ranges are offsets into m_der;
    // they would be wrong against the input's own bytes.
    if (!normalizeToDer(der, size, scheme.m_der))
        return Status::damaged();
    const Status status = scheme.load();
    if (status.isOk())
        out = std::move(scheme);
    return status;
}

Status PbeScheme::load()
{
    AlgorithmView algorithm;
    if (!readAlgorithm(DerCursor(m_der.data(), m_der.size()), algorithm))
        return Status::damaged();
    if (OBJ_obj2nid(algorithm.algorithm.get()) == NID_pbes2)
        return loadPbes2(algorithm);
    return loadTablePbe(algorithm);
}

// RFC 8018 A.4: PBES2-params ::= SEQUENCE { keyDerivationFunc AlgorithmIdentifier,
// encryptionScheme AlgorithmIdentifier }, the first PBKDF2.
Status PbeScheme::loadPbes2(const AlgorithmView &algorithm)
{
    m_kind = Kind::Pbes2;
    AlgorithmView keyDerivation;
    AlgorithmView encryption;
    if (!readAlgorithmPair(algorithm, keyDerivation, encryption))
        return Status::damaged();
    if (OBJ_obj2nid(keyDerivation.algorithm.get()) != NID_id_pbkdf2)
        return Status::unsupported(algorithmName(keyDerivation.algorithm.get()));

    // Cipher first: it is what a user's other programs must also run.
    Status status = loadPbes2Cipher(encryption);
    if (!status.isOk())
        return status;
    Pbkdf2Fields pbkdf2;
    status = readPbkdf2Parameters(keyDerivation, pbkdf2);
    if (!status.isOk())
        return status;
    m_salt = octets(pbkdf2.salt.content);
    // An offset rather than a pointer, so it survives moving or copying the scheme.
    m_saltRange = rangeOf(pbkdf2.salt.content, m_der.data());
    status = checkIterations(pbkdf2.iterations, m_iterations);
    if (!status.isOk())
        return status;
    // Must come after loadPbes2Cipher, whose cipher and RC2 parameters it reads.
    status = loadPbes2KeyLength(pbkdf2);
    if (!status.isOk())
        return status;
    return pbkdf2PrfDigest(pbkdf2, m_digest);
}

Status PbeScheme::loadPbes2Cipher(const AlgorithmView &encryption)
{
    const ASN1_OBJECT *oid = encryption.algorithm.get();
    const QByteArray cipherOid = dottedOid(oid);
    m_cipher = cipherOid.isEmpty() ? nullptr : fetchCipher(cipherOid.constData());
    // The dotted identifier is tried first. The short name is a second chance for ciphers that
    // OpenSSL's object table knows but the fetch did not find by number.
    if (!m_cipher && OBJ_obj2nid(oid) != NID_undef)
        m_cipher = fetchCipher(OBJ_nid2sn(OBJ_obj2nid(oid)));
    if (!m_cipher || !isPlainIvMode(m_cipher.get()))
        return Status::unsupported(algorithmName(oid));
    DerCursor iv;
    const Status status = readCipherParameters(encryption, m_cipher.get(), m_parameters, iv);
    if (!status.isOk())
        return status;
    // Kept so that withFreshRandomness can overwrite the IV inside the encoding.
    m_ivRange = rangeOf(iv, m_der.data());
    m_ivLength = std::size_t(m_parameters.iv.size());
    return Status::ok();
}

// The cipher's own key length unless PBKDF2-params state another it accepts.
Status PbeScheme::loadPbes2KeyLength(const Pbkdf2Fields &pbkdf2)
{
    m_keyLength = std::size_t(EVP_CIPHER_get_key_length(m_cipher.get()));
    // Without a stated length, RC2's key is as long as its effective bits, as OpenSSL reads it.
    if (!pbkdf2.hasKeyLength) {
        if (m_parameters.rc2) {
            // For example, 40 effective bits give a 5-byte key and 128 bits give 16.
            m_keyLength = m_parameters.rc2EffectiveBits / 8;
            if (!acceptsKeyLength(m_cipher.get(), m_keyLength))
                return Status::damaged();
        }
        return Status::ok();
    }
    int64_t declared = 0;
    if (!readInteger(pbkdf2.keyLength, declared) || declared < 1)
        return Status::damaged();
    // A length equal to the default needs no further check. Another one passes only for ciphers
    // with variable keys: AES-256 with a stated 16 is refused, as its key is always 32 bytes. The
    // upper limit is tested before the cast.
    if (declared != int64_t(m_keyLength)) {
        if (declared > kMaxPbes2KeyLength || !acceptsKeyLength(m_cipher.get(), std::size_t(declared)))
            return Status::damaged();
        m_keyLength = std::size_t(declared);
    }
    return Status::ok();
}

// RFC 7292 appendix C and RFC 8018 section 6.1: PBEParameter ::= SEQUENCE {
// salt OCTET STRING, iterationCount INTEGER }, with the cipher, digest and
// lengths fixed by the identifier.
Status PbeScheme::loadTablePbe(const AlgorithmView &algorithm)
{
    const ASN1_OBJECT *oid = algorithm.algorithm.get();
    const int nid = OBJ_obj2nid(oid);
    const auto entry = std::find_if(std::begin(kPbeCiphers), std::end(kPbeCiphers),
                                    [nid](const PbeCipher &candidate) { return candidate.nid == nid; });
    // Identifiers unknown to OpenSSL arrive as NID_undef, which no row has, so they end here too.
    if (entry == std::end(kPbeCiphers))
        return Status::unsupported(algorithmName(oid));
    m_kind = entry->pbes1 ? Kind::Pbes1 : Kind::Pkcs12Pbe;
    DerField fields[2];
    if (!sequenceOf(algorithm, fields, 2) || fields[0].tag != kDerOctetString || !isInteger(fields[1]))
        return Status::damaged();
    m_salt = octets(fields[0].content);
    m_saltRange = rangeOf(fields[0].content, m_der.data());
    const Status iterations = checkIterations(fields[1], m_iterations);
    if (!iterations.isOk())
        return iterations;
    m_cipher = fetchCipher(entry->cipher);
    m_digest = fetchDigest(entry->digest);
    // PBKDF1 is asked for now, so a scheme that could not derive its key is refused while reading
    // instead of failing later in deriveKey.
    if (!m_cipher || !m_digest || (entry->pbes1 && !kdfAvailable("PBKDF1")))
        return Status::unsupported(algorithmName(oid));
    m_keyLength = entry->keyLength;
    m_ivLength = entry->ivLength;
    // OpenSSL reads as many IV bytes as the cipher wants, so the table's length, which sizes the
    // derived IV, has to agree.
    if (std::size_t(EVP_CIPHER_get_iv_length(m_cipher.get())) != m_ivLength)
        return Status::unsupported(algorithmName(oid));
    return Status::ok();
}

PasswordEncoding PbeScheme::passwordEncoding() const
{
    return m_kind == Kind::Pkcs12Pbe ? PasswordEncoding::Bmp : PasswordEncoding::Raw;
}

long long PbeScheme::derivationCost() const
{
    // PKCS#12 derives key and IV in separate runs, so 2048 iterations count as 4096 with an IV and
    // 2048 for RC4. PBES1 gets both from one run.
    if (m_kind == Kind::Pkcs12Pbe)
        return (m_ivLength > 0 ? 2LL : 1LL) * m_iterations;
    if (m_kind == Kind::Pbes1)
        return m_iterations;
    const int digestSize = m_digest ? EVP_MD_get_size(m_digest.get()) : 0;
    // Blocks are rounded up: a 32-byte key with SHA-1 as PRF takes (32 + 19) / 20 = 2 blocks, each
    // with the full iteration count.
    const long long blocks = digestSize > 0 ? (static_cast<long long>(m_keyLength) + digestSize - 1) / digestSize : 1;
    return blocks * m_iterations;
}

bool PbeScheme::deriveKey(const SecretBytes &password, DerivedKey &out, DerivationCache *cache) const
{
    if (m_kind == Kind::Pbes2) {
        const QByteArray &iv = m_parameters.iv;
        // In PBES2 the IV is stored in the file, so only the key depends on the password.
        out.iv = SecretBytes(reinterpret_cast<const unsigned char *>(iv.constData()), std::size_t(iv.size()));
        return derivePbkdf2Key(password, m_salt, m_iterations, m_digest.get(), m_keyLength, out.key, cache);
    }
    if (m_kind == Kind::Pbes1) {
        // PBKDF1's output is the key followed by the IV.
        SecretBytes both;
        // Key and IV must come from one call: with DES, bytes 0 to 7 are the key and 8 to 15 the
        // IV. Two separate calls would both return the leading bytes.
        if (!derivePbkdf1Key(password, m_salt, m_iterations, m_digest.get(), m_keyLength + m_ivLength, both, cache))
            return false;
        out.key = SecretBytes(both.data(), m_keyLength);
        out.iv = SecretBytes(both.data() + m_keyLength, m_ivLength);
        return true;
    }
    if (!derivePkcs12Key(password, m_salt, m_iterations, Pkcs12KeyPurpose::Key, m_digest.get(), m_keyLength,
                         out.key, cache))
        return false;
    // Without an IV this has to be empty, as runCipher compares its size with m_ivLength; a reused
    // output could still hold an old one.
    out.iv.clear();
    return m_ivLength == 0
        || derivePkcs12Key(password, m_salt, m_iterations, Pkcs12KeyPurpose::Iv, m_digest.get(), m_ivLength,
                           out.iv, cache);
}

bool PbeScheme::runCipher(const DerivedKey &key, const unsigned char *input, std::size_t size, bool encrypting,
                          SecretBytes &output) const
{
    output.clear();
    // OpenSSL reads key and IV through bare pointers by its own lengths, so wrong sizes are
    // refused here. The limit on the input keeps the int casts and the sum of written bytes from
    // overflowing.
    if (!m_cipher || size > std::size_t(INT_MAX / 2) || key.key.size() != m_keyLength
        || key.iv.size() != m_ivLength)
        return false;
    CipherCtxPtr context(EVP_CIPHER_CTX_new());
    // The first init selects only the cipher. Key length and RC2's effective bits have to be set
    // before the key, because setting the key expands it with them.
    if (!context || EVP_CipherInit_ex2(context.get(), m_cipher.get(), nullptr, nullptr, encrypting ? 1 : 0,
                                       nullptr) != 1)
        return false;
    if (std::size_t(EVP_CIPHER_CTX_get_key_length(context.get())) != m_keyLength
        && EVP_CIPHER_CTX_set_key_length(context.get(), int(m_keyLength)) != 1)
        return false;
    if (!applyCipherParameters(context.get(), m_parameters))
        return false;
    // A null cipher keeps the one chosen above along with its settings; this call adds only key
    // and IV.
    if (EVP_CipherInit_ex2(context.get(), nullptr, key.key.data(), m_ivLength ? key.iv.data() : nullptr,
                           encrypting ? 1 : 0, nullptr) != 1)
        return false;
    const int blockSize = EVP_CIPHER_CTX_get_block_size(context.get());
    // Padding can add a whole block: 16 bytes under an 8-byte block cipher become 24. Stream
    // ciphers report a block size of 1.
    output = SecretBytes(size + std::size_t(blockSize > 0 ? blockSize : 1));
    int written = 0;
    // Gives empty input a valid address; with size 0 the byte is not read.
    static const unsigned char nothing = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &written, size ? input : &nothing, int(size)) != 1) {
        output.clear();
        return false;
    }
    int finalWritten = 0;
    // When decrypting with padding, this is where a wrong key usually shows. Random bytes can
    // still end in valid padding, so success alone does not prove the password right.
    if (EVP_CipherFinal_ex(context.get(), output.data() + written, &finalWritten) != 1) {
        output.clear();
        return false;
    }
    // Drops the spare room and, after decryption, the padding.
    output.truncate(std::size_t(written + finalWritten));
    return true;
}

bool PbeScheme::decrypt(const DerivedKey &key, const QByteArray &ciphertext, SecretBytes &plaintext) const
{
    return runCipher(key, reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                     std::size_t(ciphertext.size()), false, plaintext);
}

bool PbeScheme::encrypt(const DerivedKey &key, const SecretBytes &plaintext, QByteArray &ciphertext) const
{
    SecretBytes output;
    if (!runCipher(key, plaintext.data(), plaintext.size(), true, output))
        return false;
    // Assigned only on success, so after a failure the caller's ciphertext is as it was.
    ciphertext = output.toByteArray();
    return true;
}

// Keeps the file's salt length and uses a default only where the salt was empty. Both
// withFreshRandomness and sameExceptRandomness rely on it, so they agree on the expected size.
int PbeScheme::freshSaltLength() const
{
    if (!m_salt.isEmpty())
        return m_salt.size();
    return m_kind == Kind::Pbes2 ? kFreshPbkdf2Salt : kFreshPkcs12Salt;
}

Status PbeScheme::withFreshRandomness(PbeScheme &out) const
{
    QByteArray salt;
    QByteArray iv;
    // Table schemes have an empty IV range, so nothing is drawn for them; their IV changes with
    // the salt it is derived from.
    if (!randomBytes(freshSaltLength(), salt) || !randomBytes(int(m_ivRange.size), iv))
        return Status::randomFailed();
    PbeScheme fresh = *this;
    // The IV is written while its old offset still holds. Replacing an empty salt makes the
    // encoding longer and can move the IV, which is why replaceSalt also receives the IV range.
    writeAt(fresh.m_der, m_ivRange, iv);
    // deriveKey hands out this decoded IV, so it must match the bytes just written.
    fresh.m_parameters.iv = iv;
    fresh.m_salt = salt;
    if (!replaceSalt(fresh.m_der, fresh.m_saltRange, salt, &fresh.m_ivRange))
        return Status::encodingFailed();
    out = std::move(fresh);
    return Status::ok();
}

// Like its MacScheme counterpart, it expects the original on this side and the refreshed scheme as
// the argument. Kind and lengths are compared first, then the encodings apart from salt and IV.
bool PbeScheme::sameExceptRandomness(const PbeScheme &other) const
{
    if (m_kind != other.m_kind || other.m_salt.size() != freshSaltLength()
        || m_ivRange.size != other.m_ivRange.size)
        return false;
    return sameButSaltAndIv(m_der, m_saltRange, other.m_der, other.m_saltRange, other.m_ivRange);
}

} // namespace keymantle
