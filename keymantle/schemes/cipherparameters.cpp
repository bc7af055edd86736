/*
 * Turns an encryption algorithm identifier into CipherParameters and later sets on an OpenSSL
 * context what the IV does not cover. RC2-CBC keeps its parameters in a SEQUENCE with a version
 * number and takes a path of its own; for other ciphers the parameter must be an OCTET STRING
 * holding the IV. The RC2 key bits found while reading are used in applyCipherParameters, which
 * does nothing for other ciphers.
 */
#include <keymantle/private/cipherparameters_p.h>

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <keymantle/private/algorithmnames_p.h>
#include <keymantle/private/keystorelimits_p.h>
#include <keymantle/private/opensslptr_p.h>

namespace keymantle {

namespace {

constexpr int kRc2BlockSize = 8;

// RFC 8018 B.2.3 encodes 40, 64 and 128 effective bits as these versions;
// values from 256 up are the bit count itself.
std::size_t rc2EffectiveBits(long version)
{
    switch (version) {
    case 160:
        return 40;
    case 120:
        return 64;
    case 58:
        return 128;
    }
    // Zero marks a version with no known meaning, such as 200, and the caller turns it into a
    // status.
    return version >= 256 && version <= kRc2MaxEffectiveBits ? std::size_t(version) : 0;
}

// RC2-CBC-Parameter ::= SEQUENCE { rc2ParameterVersion INTEGER OPTIONAL, iv OCTET STRING }; a
// version left out means 32 effective bits, which no peer runs.
Status readRc2Parameters(const AlgorithmView &encryption, CipherParameters &out, DerCursor &iv)
{
    if (!encryption.hasParameters || encryption.parameters.tag != kDerSequence)
        return Status::damaged();
    const QString name = algorithmName(encryption.algorithm.get());
    DerField fields[2];
    int count = 0;
    int64_t version = 0;
    if (!readFields(encryption.parameters.content, fields, 2, count))
        return Status::damaged();
    if (count == 1 && fields[0].tag == kDerOctetString)
        return Status::rc2With32EffectiveBits(name);
    // OpenSSL reads the version as a 32-bit number.
    if (count != 2 || !readInteger(fields[0], version) || version < INT32_MIN || version > INT32_MAX
        || fields[1].tag != kDerOctetString || fields[1].content.size() != kRc2BlockSize)
        return Status::damaged();
    out.rc2 = true;
    out.rc2Version = long(version);
    out.rc2EffectiveBits = rc2EffectiveBits(out.rc2Version);
    if (out.rc2EffectiveBits == 0)
        return Status::rc2ParameterVersion(name, out.rc2Version);
    iv = fields[1].content;
    out.iv = octets(iv);
    return Status::ok();
}

} // namespace

bool isPlainIvMode(const EVP_CIPHER *cipher)
{
    // The AES-CBC-HMAC ciphers report CBC mode but carry the AEAD flag, so the mode alone would
    // let them through.
    if (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER)
        return false;
    switch (EVP_CIPHER_get_mode(cipher)) {
    case EVP_CIPH_ECB_MODE:
    case EVP_CIPH_CBC_MODE:
    case EVP_CIPH_CFB_MODE:
    case EVP_CIPH_OFB_MODE:
    case EVP_CIPH_CTR_MODE:
        return true;
    }
    return false;
}

bool acceptsKeyLength(const EVP_CIPHER *cipher, std::size_t length)
{
    // OpenSSL 3.0 providers do not report EVP_CIPH_VARIABLE_LENGTH, so ask a context.
    CipherCtxPtr context(EVP_CIPHER_CTX_new());
    // Initialised with no key or IV, only to bind the cipher. The length is read back, so it
    // counts as accepted only if the context reports it.
    return context && EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, 0, nullptr) == 1
        && EVP_CIPHER_CTX_set_key_length(context.get(), int(length)) == 1
        && EVP_CIPHER_CTX_get_key_length(context.get()) == int(length);
}

Status readCipherParameters(const AlgorithmView &encryption, const EVP_CIPHER *cipher, CipherParameters &out,
                            DerCursor &iv)
{
    // Cleared first, so nothing from an earlier read, the rc2 flag above all, carries over.
    out = CipherParameters();
    if (OBJ_obj2nid(encryption.algorithm.get()) == NID_rc2_cbc)
        return readRc2Parameters(encryption, out, iv);
    if (!encryption.hasParameters || encryption.parameters.tag != kDerOctetString)
        return Status::unsupported(algorithmName(encryption.algorithm.get()));
    // The IV has to match the cipher's length exactly; a cipher that takes none needs an empty
    // string here.
    if (encryption.parameters.content.size() != std::size_t(EVP_CIPHER_get_iv_length(cipher)))
        return Status::damaged();
    iv = encryption.parameters.content;
    out.iv = octets(iv);
    return Status::ok();
}

bool applyCipherParameters(EVP_CIPHER_CTX *context, const CipherParameters &parameters)
{
    if (!parameters.rc2)
        return true;
    // OSSL_PARAM keeps the address of `bits`, not its value, so the variable has to live until the
    // set call returns.
    std::size_t bits = parameters.rc2EffectiveBits;
    const OSSL_PARAM settings[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                                   OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(context, settings) == 1;
}

} // namespace keymantle
