/*
 * Reads a password-based encryption identifier, derives keys for it and encrypts or decrypts with
 * them. Loading sorts the identifier into PBES2 or a fixed table of older schemes and settles
 * cipher, digest, salt, iteration count and lengths; deriveKey then yields a key and IV of those
 * lengths, which runCipher insists on. For rewriting, withFreshRandomness puts new random values
 * into a copy of the kept DER encoding and loads that again, and the key has to be derived anew
 * for the result.
 */
#include "pbescheme_p.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include <openssl/objects.h>

#include "algorithmnames_p.h"
#include "cipherparameters_p.h"
#include "keyderivation_p.h"
#include "keystorelimits_p.h"
#include "librarycontext_p.h"
#include "schemefields_p.h"

namespace keymantle {

namespace {

using PbeParamPtr = OpenSslPtr<PBEPARAM, PBEPARAM_free>;
using Pbe2ParamPtr = OpenSslPtr<PBE2PARAM, PBE2PARAM_free>;

// One row of the table of schemes whose identifier alone fixes cipher, digest and lengths;
// loadTablePbe looks it up by nid. Lengths are in bytes, so 40-bit RC4 has a keyLength of 5.
struct PbeCipher {
    int nid;
    bool pbes1; // PKCS#5 v1.5 rather than PKCS#12
    const char *digest;
    const char *cipher;
    std::size_t keyLength;
    std::size_t ivLength;
};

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

bool setOctets(ASN1_STRING *string, const QByteArray &bytes)
{
    return ASN1_STRING_set(string, bytes.constData(), bytes.size()) == 1;
}

} // namespace

Status PbeScheme::fromAlgorithm(const X509_ALGOR *algorithm, PbeScheme &out)
{
    PbeScheme scheme;
    const Status status = scheme.load(algorithm);
    if (status.isOk())
        out = std::move(scheme);
    return status;
}

Status PbeScheme::load(const X509_ALGOR *algorithm)
{
    const ASN1_OBJECT *oid = nullptr;
    int parameterType = 0;
    const void *parameter = nullptr;
    X509_ALGOR_get0(&oid, &parameterType, &parameter, algorithm);
    // m_der keeps the full identifier; encodeWith and algorithm later start from it rather than
    // from the parsed members.
    if (!oid || !encodeAlgorithm(algorithm, m_der))
        return Status::damaged();
    if (OBJ_obj2nid(oid) == NID_pbes2)
        return loadPbes2(algorithm->parameter);
    return loadTablePbe(oid, algorithm->parameter);
}

// RFC 8018 appendix A.4: PBES2-params, a PBKDF2 key derivation and a cipher.
Status PbeScheme::loadPbes2(const ASN1_TYPE *parameters)
{
    m_kind = Kind::Pbes2;
    if (!parameters || parameters->type != V_ASN1_SEQUENCE)
        return Status::damaged();
    Pbe2ParamPtr pbes2(static_cast<PBE2PARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parameters)));
    if (!pbes2 || !pbes2->keyfunc || !pbes2->encryption)
        return Status::damaged();
    if (OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2)
        return Status::unsupported(algorithmName(pbes2->keyfunc->algorithm));

    // Cipher first: it is what a user's other programs must also run.
    Status status = loadPbes2Cipher(pbes2->encryption);
    if (!status.isOk())
        return status;
    Pbkdf2ParamPtr pbkdf2;
    status = readPbkdf2Parameters(pbes2->keyfunc->parameter, pbkdf2, m_salt);
    if (!status.isOk())
        return status;
    status = checkIterations(pbkdf2->iter, m_iterations);
    if (!status.isOk())
        return status;
    // Has to follow loadPbes2Cipher, whose cipher and RC2 parameters give the default length and
    // decide which stated lengths fit.
    status = loadPbes2KeyLength(*pbkdf2);
    if (!status.isOk())
        return status;
    return pbkdf2PrfDigest(*pbkdf2, m_digest);
}

Status PbeScheme::loadPbes2Cipher(const X509_ALGOR *encryption)
{
    const QByteArray cipherOid = dottedOid(encryption->algorithm);
    m_cipher = cipherOid.isEmpty() ? nullptr : fetchCipher(cipherOid.constData());
    // A second try by OpenSSL's short name, for a cipher that the lookup by dotted OID did not
    // find.
    if (!m_cipher && OBJ_obj2nid(encryption->algorithm) != NID_undef)
        m_cipher = fetchCipher(OBJ_nid2sn(OBJ_obj2nid(encryption->algorithm)));
    if (!m_cipher || !isPlainIvMode(m_cipher.get()))
        return Status::unsupported(algorithmName(encryption->algorithm));
    const Status status = readCipherParameters(encryption, m_cipher.get(), m_parameters);
    if (!status.isOk())
        return status;
    m_ivLength = std::size_t(m_parameters.iv.size());
    return Status::ok();
}

// The cipher's own key length unless PBKDF2-params state another it accepts.
Status PbeScheme::loadPbes2KeyLength(const PBKDF2PARAM &pbkdf2)
{
    m_keyLength = std::size_t(EVP_CIPHER_get_key_length(m_cipher.get()));
    // Without a stated length, RC2's key is as long as its effective bits, as OpenSSL reads it.
    if (!pbkdf2.keylength) {
        if (m_parameters.rc2) {
            // Bits to bytes: 40 effective bits give a 5-byte key, 128 give 16.
            m_keyLength = m_parameters.rc2EffectiveBits / 8;
            if (!acceptsKeyLength(m_cipher.get(), m_keyLength))
                return Status::damaged();
        }
        return Status::ok();
    }
    int64_t declared = 0;
    if (ASN1_INTEGER_get_int64(&declared, pbkdf2.keylength) != 1 || declared < 1)
        return Status::damaged();
    // A stated length equal to the cipher's own, such as 32 for AES-256, needs no further check;
    // any other has to stay within the limit and suit the cipher.
    if (declared != int64_t(m_keyLength)) {
        if (declared > kMaxPbes2KeyLength || !acceptsKeyLength(m_cipher.get(), std::size_t(declared)))
            return Status::damaged();
        m_keyLength = std::size_t(declared);
    }
    return Status::ok();
}

// RFC 7292 appendix C and RFC 8018 section 6.1: PBEParameter, with the
// cipher, digest and lengths fixed by the identifier.
Status PbeScheme::loadTablePbe(const ASN1_OBJECT *oid, const ASN1_TYPE *parameters)
{
    const int nid = OBJ_obj2nid(oid);
    // An OID unknown to OpenSSL maps to NID_undef, which no row holds, so it ends up as
    // unsupported too.
    const auto entry = std::find_if(std::begin(kPbeCiphers), std::end(kPbeCiphers),
                                    [nid](const PbeCipher &candidate) { return candidate.nid == nid; });
    if (entry == std::end(kPbeCiphers))
        return Status::unsupported(algorithmName(oid));
    m_kind = entry->pbes1 ? Kind::Pbes1 : Kind::Pkcs12Pbe;
    if (!parameters || parameters->type != V_ASN1_SEQUENCE)
        return Status::damaged();
    PbeParamPtr pbe(static_cast<PBEPARAM *>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameters)));
    if (!pbe || !pbe->salt)
        return Status::damaged();
    m_salt = octets(pbe->salt);
    const Status iterations = checkIterations(pbe->iter, m_iterations);
    if (!iterations.isOk())
        return iterations;
    m_cipher = fetchCipher(entry->cipher);
    m_digest = fetchDigest(entry->digest);
    if (!m_cipher || !m_digest || (entry->pbes1 && !kdfAvailable("PBKDF1")))
        return Status::unsupported(algorithmName(oid));
    m_keyLength = entry->keyLength;
    m_ivLength = entry->ivLength;
    // deriveKey makes an IV of the table's length, and the cipher reads as many bytes as its own
    // IV length says, so the two have to agree.
    if (std::size_t(EVP_CIPHER_get_iv_length(m_cipher.get())) != m_ivLength)
        return Status::unsupported(algorithmName(oid));
    return Status::ok();
}

// PKCS#12 PBE takes the password as a BMPString, while both PKCS#5 schemes take its bytes as they
// are.
PasswordEncoding PbeScheme::passwordEncoding() const
{
    return m_kind == Kind::Pkcs12Pbe ? PasswordEncoding::Bmp : PasswordEncoding::Raw;
}

long long PbeScheme::derivationCost() const
{
    if (m_kind == Kind::Pkcs12Pbe)
        return (m_ivLength > 0 ? 2LL : 1LL) * m_iterations;
    if (m_kind == Kind::Pbes1)
        return m_iterations;
    const int digestSize = m_digest ? EVP_MD_get_size(m_digest.get()) : 0;
    // PBKDF2 runs all iterations once per digest-sized block, rounded up: a 32-byte key with SHA-1
    // gives (32 + 19) / 20 = 2 blocks, so 2048 iterations cost 4096.
    const long long blocks = digestSize > 0 ? (static_cast<long long>(m_keyLength) + digestSize - 1) / digestSize : 1;
    return blocks * m_iterations;
}

bool PbeScheme::deriveKey(const SecretBytes &password, DerivedKey &out, DerivationCache *cache) const
{
    if (m_kind == Kind::Pbes2) {
        const QByteArray &iv = m_parameters.iv;
        out.iv = SecretBytes(reinterpret_cast<const unsigned char *>(iv.constData()), std::size_t(iv.size()));
        return derivePbkdf2Key(password, m_salt, m_iterations, m_digest.get(), m_keyLength, out.key, cache);
    }
    if (m_kind == Kind::Pbes1) {
        // PBKDF1's output is the key followed by the IV.
        SecretBytes both;
        // Both parts come from one run: for DES that is 16 bytes, of which the first 8 become the
        // key and the last 8 the IV.
        if (!derivePbkdf1Key(password, m_salt, m_iterations, m_digest.get(), m_keyLength + m_ivLength, both, cache))
            return false;
        out.key = SecretBytes(both.data(), m_keyLength);
        out.iv = SecretBytes(both.data() + m_keyLength, m_ivLength);
        return true;
    }
    if (!derivePkcs12Key(password, m_salt, m_iterations, Pkcs12KeyPurpose::Key, m_digest.get(), m_keyLength,
                         out.key, cache))
        return false;
    // Clears an IV left in a reused out, which would fail runCipher's length check for RC4. Where
    // the cipher needs one, the IV is a second derivation from the same password, salt and count,
    // set apart by its purpose.
    out.iv.clear();
    return m_ivLength == 0
        || derivePkcs12Key(password, m_salt, m_iterations, Pkcs12KeyPurpose::Iv, m_digest.get(), m_ivLength,
                           out.iv, cache);
}

// Shared by decrypt and encrypt. On failure output is left empty, so partial plaintext does not
// reach the caller. True says only that the cipher ran: a wrong key can by chance yield valid
// padding, and RC4 has no padding to check at all.
bool PbeScheme::runCipher(const DerivedKey &key, const unsigned char *input, std::size_t size, bool encrypting,
                          SecretBytes &output) const
{
    output.clear();
    // The size limit keeps the lengths, extra block included, within the int that OpenSSL counts
    // in; the length checks keep a key derived for another scheme from being read past its end.
    if (!m_cipher || size > std::size_t(INT_MAX / 2) || key.key.size() != m_keyLength
        || key.iv.size() != m_ivLength)
        return false;
    CipherCtxPtr context(EVP_CIPHER_CTX_new());
    // The first init names the cipher without a key, because the key length and parameters such as
    // RC2's effective bits have to be set before the key schedule is computed.
    if (!context || EVP_CipherInit_ex2(context.get(), m_cipher.get(), nullptr, nullptr, encrypting ? 1 : 0,
                                       nullptr) != 1)
        return false;
    if (std::size_t(EVP_CIPHER_CTX_get_key_length(context.get())) != m_keyLength
        && EVP_CIPHER_CTX_set_key_length(context.get(), int(m_keyLength)) != 1)
        return false;
    if (!applyCipherParameters(context.get(), m_parameters))
        return false;
    if (EVP_CipherInit_ex2(context.get(), nullptr, key.key.data(), m_ivLength ? key.iv.data() : nullptr,
                           encrypting ? 1 : 0, nullptr) != 1)
        return false;
    const int blockSize = EVP_CIPHER_CTX_get_block_size(context.get());
    // Padding can add up to a whole block: 16 bytes under a 16-byte block cipher encrypt to 32.
    output = SecretBytes(size + std::size_t(blockSize > 0 ? blockSize : 1));
    int written = 0;
    // Gives the update a valid pointer when there is no input; with length 0 it is not read.
    static const unsigned char nothing = 0;
    if (EVP_CipherUpdate(context.get(), output.data(), &written, size ? input : &nothing, int(size)) != 1) {
        output.clear();
        return false;
    }
    int finalWritten = 0;
    if (EVP_CipherFinal_ex(context.get(), output.data() + written, &finalWritten) != 1) {
        output.clear();
        return false;
    }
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
    ciphertext = output.toByteArray();
    return true;
}

// Writes the identifier with the given salt and IV and everything else from m_der. Nested
// structures are packed from the inside out, since each pack stores the encoding that its parent
// will hold.
bool PbeScheme::encodeWith(const QByteArray &salt, const QByteArray &iv, SecretBytes &der) const
{
    X509AlgorPtr algorithm = decodeAlgorithm(m_der);
    if (!algorithm || !algorithm->parameter)
        return false;
    // These schemes derive the IV from the password, so the identifier has just a salt to replace
    // and iv is ignored.
    if (m_kind != Kind::Pbes2) {
        PbeParamPtr pbe(static_cast<PBEPARAM *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter)));
        if (!pbe || !setOctets(pbe->salt, salt)
            || !ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe.get(), &algorithm->parameter))
            return false;
        return encodeAlgorithm(algorithm.get(), der);
    }
    Pbe2ParamPtr pbes2(static_cast<PBE2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter)));
    if (!pbes2 || !pbes2->keyfunc->parameter || !replaceIv(pbes2->encryption->parameter, m_parameters, iv))
        return false;
    Pbkdf2ParamPtr pbkdf2(static_cast<PBKDF2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)));
    if (!pbkdf2 || pbkdf2->salt->type != V_ASN1_OCTET_STRING || !setOctets(pbkdf2->salt->value.octet_string, salt)
        || !ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbkdf2.get(), &pbes2->keyfunc->parameter)
        || !ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbes2.get(), &algorithm->parameter))
        return false;
    return encodeAlgorithm(algorithm.get(), der);
}

Status PbeScheme::withFreshRandomness(PbeScheme &out) const
{
    QByteArray salt;
    QByteArray iv;
    SecretBytes der;
    if (!randomBytes(m_salt.size(), salt) || (m_kind == Kind::Pbes2 && !randomBytes(m_parameters.iv.size(), iv)))
        return Status::randomFailed();
    if (!encodeWith(salt, iv, der))
        return Status::encodingFailed();
    X509AlgorPtr algorithm = decodeAlgorithm(der);
    if (!algorithm)
        return Status::encodingFailed();
    // Loading the new encoding sets the members of out from the very bytes that will be written,
    // so the salt and IV agree with them. The old identifier passed the same checks, so a refusal
    // here is reported as checkFailed whatever its cause.
    const Status status = fromAlgorithm(algorithm.get(), out);
    return status.isOk() ? status : Status::checkFailed();
}

bool PbeScheme::sameExceptRandomness(const PbeScheme &other) const
{
    // Lengths are compared first, because the zero values below are sized by this scheme and would
    // hide a difference in length.
    if (m_kind != other.m_kind || m_salt.size() != other.m_salt.size()
        || m_parameters.iv.size() != other.m_parameters.iv.size())
        return false;
    SecretBytes mine;
    SecretBytes theirs;
    const QByteArray zeroSalt(m_salt.size(), '\0');
    const QByteArray zeroIv(m_parameters.iv.size(), '\0');
    return encodeWith(zeroSalt, zeroIv, mine) && other.encodeWith(zeroSalt, zeroIv, theirs) && mine == theirs;
}

X509AlgorPtr PbeScheme::algorithm() const
{
    return decodeAlgorithm(m_der);
}

} // namespace keymantle
