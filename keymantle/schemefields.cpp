#include "schemefields_p.h"

#include "algorithmnames_p.h"
#include "derencoding_p.h"
#include "keystorelimits_p.h"
#include "librarycontext_p.h"

namespace keymantle {

QByteArray octets(const ASN1_STRING *string)
{
    return QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(string)), ASN1_STRING_length(string));
}

Status checkIterations(int64_t count, long &iterations)
{
    if (count < 1)
        return Status::damaged();
    if (count > kMaxIterations)
        return Status::tooManyIterations(count, kMaxIterations);
    iterations = long(count);
    return Status::ok();
}

Status checkIterations(const ASN1_INTEGER *value, long &iterations)
{
    int64_t count = 0;
    if (!value || ASN1_INTEGER_get_int64(&count, value) != 1)
        return Status::damaged();
    return checkIterations(count, iterations);
}

bool encodeAlgorithm(const X509_ALGOR *algorithm, SecretBytes &der)
{
    unsigned char *encoded = nullptr;
    const int length = i2d_X509_ALGOR(const_cast<X509_ALGOR *>(algorithm), &encoded);
    if (length <= 0)
        return false;
    const bool ok = normalizeToDer(encoded, std::size_t(length), der);
    OPENSSL_free(encoded);
    return ok;
}

X509AlgorPtr decodeAlgorithm(const SecretBytes &der)
{
    return decodeWhole<X509_ALGOR, d2i_X509_ALGOR, X509_ALGOR_free>(der.data(), der.size());
}

Status readPbkdf2Parameters(const ASN1_TYPE *parameters, Pbkdf2ParamPtr &out, QByteArray &salt)
{
    if (!parameters || parameters->type != V_ASN1_SEQUENCE)
        return Status::damaged();
    Pbkdf2ParamPtr pbkdf2(static_cast<PBKDF2PARAM *>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), parameters)));
    if (!pbkdf2 || !pbkdf2->salt || !pbkdf2->iter)
        return Status::damaged();
    if (pbkdf2->salt->type != V_ASN1_OCTET_STRING)
        return Status::pbkdf2SaltFromElsewhere();
    salt = octets(pbkdf2->salt->value.octet_string);
    out = std::move(pbkdf2);
    return Status::ok();
}

Status pbkdf2PrfDigest(const PBKDF2PARAM &parameters, SharedDigest &digest)
{
    digest = parameters.prf ? fetchHmacDigest(parameters.prf->algorithm) : fetchDigest("SHA1");
    if (digest)
        return Status::ok();
    return Status::unsupported(parameters.prf ? algorithmName(parameters.prf->algorithm)
                                              : QStringLiteral("hmacWithSHA1"));
}

} // namespace keymantle
