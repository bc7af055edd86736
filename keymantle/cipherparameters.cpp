/*
 * Turns the parameter of an encryption algorithm identifier into an IV and, for RC2, an effective
 * key size. readCipherParameters() fills a CipherParameters; applyCipherParameters() then sets the
 * RC2 key size on a context, and replaceIv() writes another IV into the ASN.1 using the version
 * that was read. RC2 takes a path of its own because its parameter is a SEQUENCE of version and
 * IV, where the other ciphers have a bare OCTET STRING. The IV itself is not put on the context
 * here. isPlainIvMode() and acceptsKeyLength() look at the cipher alone.
 */
#include "cipherparameters_p.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>

#include "algorithmnames_p.h"
#include "derencoding_p.h"
#include "keystorelimits_p.h"
#include "opensslptr_p.h"
#include "schemefields_p.h"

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
    // 0 stands for a version without a supported meaning, which readRc2Parameters() reports with
    // the number itself.
    return version >= 256 && version <= kRc2MaxEffectiveBits ? std::size_t(version) : 0;
}

// RC2-CBC-Parameter with its version left out, which means 32 effective bits.
bool isVersionlessRc2Parameter(const ASN1_TYPE *parameter)
{
    const unsigned char *data = ASN1_STRING_get0_data(parameter->value.sequence);
    const unsigned char *end = data + ASN1_STRING_length(parameter->value.sequence);
    TlvHeader sequence;
    if (!readTlvHeader(data, end, sequence))
        return false;
    const unsigned char *cursor = data + sequence.headerSize;
    const unsigned char *contentEnd = cursor + sequence.length;
    OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> iv(
        d2i_ASN1_OCTET_STRING(nullptr, &cursor, long(sequence.length)));
    // The OCTET STRING must fill the whole SEQUENCE; anything after the IV makes the parameter
    // damaged, not versionless.
    return iv && cursor == contentEnd;
}

Status readRc2Parameters(const ASN1_TYPE *parameter, const ASN1_OBJECT *oid, CipherParameters &out)
{
    if (!parameter || parameter->type != V_ASN1_SEQUENCE)
        return Status::damaged();
    unsigned char iv[kRc2BlockSize];
    long version = 0;
    // The call copies at most sizeof iv octets but returns the full length, so a longer IV is
    // caught by the comparison below and never overruns the buffer.
    const int ivLength = ASN1_TYPE_get_int_octetstring(parameter, &version, iv, sizeof iv);
    if (ivLength < 0) {
        if (isVersionlessRc2Parameter(parameter))
            return Status::rc2With32EffectiveBits(algorithmName(oid));
        return Status::damaged();
    }
    if (ivLength != kRc2BlockSize)
        return Status::damaged();
    out.rc2 = true;
    out.rc2Version = version;
    // For example, version 58 gives 128 bits, while 59 gives 0 and is refused.
    out.rc2EffectiveBits = rc2EffectiveBits(version);
    if (out.rc2EffectiveBits == 0)
        return Status::rc2ParameterVersion(algorithmName(oid), version);
    out.iv = QByteArray(reinterpret_cast<const char *>(iv), ivLength);
    return Status::ok();
}

} // namespace

bool isPlainIvMode(const EVP_CIPHER *cipher)
{
    // Asked before the mode, since an AEAD cipher can report CBC mode, as OpenSSL's AES-CBC-HMAC
    // ciphers do.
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
    // The length is read back because a successful set call alone does not show that the context
    // took this length.
    return context && EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, 0, nullptr) == 1
        && EVP_CIPHER_CTX_set_key_length(context.get(), int(length)) == 1
        && EVP_CIPHER_CTX_get_key_length(context.get()) == int(length);
}

Status readCipherParameters(const X509_ALGOR *encryption, const EVP_CIPHER *cipher, CipherParameters &out)
{
    out = CipherParameters();
    const ASN1_TYPE *parameter = encryption->parameter;
    const std::size_t ivLength = std::size_t(EVP_CIPHER_get_iv_length(cipher));
    // RC2 has to branch off before the type check below, which would refuse its SEQUENCE as
    // unsupported.
    if (OBJ_obj2nid(encryption->algorithm) == NID_rc2_cbc)
        return readRc2Parameters(parameter, encryption->algorithm, out);
    if (!parameter || parameter->type != V_ASN1_OCTET_STRING)
        return Status::unsupported(algorithmName(encryption->algorithm));
    const ASN1_STRING *iv = parameter->value.octet_string;
    if (std::size_t(ASN1_STRING_length(iv)) != ivLength)
        return Status::damaged();
    out.iv = octets(iv);
    return Status::ok();
}

bool replaceIv(ASN1_TYPE *parameter, const CipherParameters &parameters, const QByteArray &iv)
{
    // The new IV must be as long as the one read, so the parameter keeps a length that
    // readCipherParameters() accepts.
    if (!parameter || iv.size() != parameters.iv.size())
        return false;
    QByteArray bytes = iv;
    // The stored version goes back unchanged: another one would announce a different effective key
    // size and the data would no longer decrypt.
    if (parameters.rc2)
        return ASN1_TYPE_set_int_octetstring(parameter, parameters.rc2Version,
                                             reinterpret_cast<unsigned char *>(bytes.data()), bytes.size()) == 1;
    return parameter->type == V_ASN1_OCTET_STRING
        && ASN1_STRING_set(parameter->value.octet_string, bytes.constData(), bytes.size()) == 1;
}

bool applyCipherParameters(EVP_CIPHER_CTX *context, const CipherParameters &parameters)
{
    if (!parameters.rc2)
        return true;
    // OSSL_PARAM keeps a pointer to this variable, so it has to live until the set call returns.
    // The effective bits enter RC2's key schedule, so they belong in the context before the key.
    std::size_t bits = parameters.rc2EffectiveBits;
    const OSSL_PARAM settings[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                                   OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(context, settings) == 1;
}

} // namespace keymantle
