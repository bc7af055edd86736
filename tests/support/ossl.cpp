/*
 * Gives the tests' owning pointers their stack deleters and turns OpenSSL structures into bytes
 * and back. withMacRedone joins these pieces: it decodes a file, replaces its MAC in place and
 * encodes the result.
 */
#include "support/ossl.h"

#include <openssl/err.h>

namespace testsupport {

// These free the elements along with the stack, so a stack held this way must own what it
// contains.
void freeCertificates(STACK_OF(X509) *certificates) { sk_X509_pop_free(certificates, X509_free); }
void freeSafes(STACK_OF(PKCS7) *safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
void freeBags(STACK_OF(PKCS12_SAFEBAG) *bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }

QByteArray octetsOf(const ASN1_STRING *string)
{
    return string ? QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(string)),
                               ASN1_STRING_length(string))
                  : QByteArray();
}

Pkcs12Ptr decodePkcs12(const QByteArray &der)
{
    // d2i moves the pointer it is given past what it has read, so it gets a copy.
    const unsigned char *in = reinterpret_cast<const unsigned char *>(der.constData());
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &in, der.size()));
}

QByteArray withMacRedone(const QByteArray &input, const QByteArray &password, int iterations, const EVP_MD *digest)
{
    const Pkcs12Ptr p12 = decodePkcs12(input);
    QByteArray result;
    if (p12 && PKCS12_mac_present(p12.get())) {
        const ASN1_INTEGER *count = nullptr;
        const X509_ALGOR *algorithm = nullptr;
        const ASN1_OBJECT *digestObject = nullptr;
        // The pointers fetched here belong to p12. Setting the MAC replaces what they point at, so
        // they are not used after that call.
        PKCS12_get0_mac(nullptr, &algorithm, nullptr, &count, p12.get());
        X509_ALGOR_get0(&digestObject, nullptr, nullptr, algorithm);
        // A null salt of length 0 makes OpenSSL draw a new random one, so the MAC differs even
        // under the same password and count.
        if (PKCS12_set_mac(p12.get(), password.constData(), password.size(), nullptr, 0,
                           iterations > 0 ? iterations : int(ASN1_INTEGER_get(count)),
                           digest ? digest : EVP_get_digestbyobj(digestObject))
            == 1)
            result = derOf<PKCS12, i2d_PKCS12>(p12.get());
    }
    ERR_clear_error();
    return result;
}

} // namespace testsupport
